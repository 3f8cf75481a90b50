// What the cloud recognition routes share: the run's usage record, the
// private upload of a recognition input, and the delete of a Deepgram
// route's upload once the gateway is done with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asr/private_upload.h"
#include "base/json.h"

namespace qvn::asr {

// The usage record of a recognition run from its options (stage default
// "asr"; usage_segment_id is never carried).
json::Json usage_request_payload(const json::Json& options, std::string_view stage = "asr");

// The vendor cloud's base URL for recognition: QVN_AUTH_SERVER through
// get_config (default the cloud API base), trailing "/" removed.
std::string asr_auth_server();

// Uploads through upload_private_audio to the vendor cloud named by
// QVN_AUTH_SERVER (trailing "/" removed) and returns the object key. A
// "deepgram" upload's bucket client is kept for cleanup_private_asr_upload;
// "tavro" objects are never deleted here. Errors pass unchanged.
std::string upload_to_private_asr_oss(const std::string& local_path, const std::string& auth_token,
                                      const std::string& purpose = "deepgram",
                                      const PrivateUploadOptions& options = {});

// Deletes a kept upload once; never fails and prints nothing. A key that
// was never kept (or was cleaned up before) does nothing.
void cleanup_private_asr_upload(const std::optional<std::string>& object_key);

// Whether a key is waiting for its cleanup (tests).
bool private_asr_upload_pending(const std::string& object_key);

}  // namespace qvn::asr
