/*
 * Uploads one audio file to object storage in such a way that a later run can continue an
 * interrupted one. Server, account, purpose and absolute path are hashed into a namespace; its
 * lock is held to the end of the call and its session file keeps the request id. Each attempt gets
 * credentials, builds a bucket client from the grant's descriptor and runs a resumable upload
 * against the checkpoint store. Success or a refusal by the storage removes the session file,
 * while local errors, refused grants and used-up retries leave it for the next run.
 */
#include "asr/private_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "runtime/file_transfer.h"
#include "runtime/transfer_progress.h"

namespace qvn::asr {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStage = "asr_upload";
// With these two values a 7 MiB file goes out as seven parts and a 1000-byte file as a single put.
constexpr std::uint64_t kMultipartThreshold = 5 * 1024 * 1024;
constexpr std::uint64_t kPartSize = 1024 * 1024;

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the user id from the second dot-separated piece of the token, so {"id": 42} gives "42".
// Malformed tokens and ids with a sign, fraction or letters give nullopt, which sends
// account_scope to the token's hash instead.
std::optional<std::string> user_id_of(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(dot + 1);
  // Without a second dot, find returns npos and substr keeps the whole rest.
  piece = piece.substr(0, piece.find('.'));
  std::string padded(piece);
  // Restores the padding that tokens leave out: 14 characters get two "=", and the outer modulo
  // keeps a length of 16 from getting four.
  padded.append((4 - padded.size() % 4) % 4, '=');
  try {
    json::ReadOptions ro;
    // An id beyond 64 bits must keep its exact digits; rounded to a double, two different accounts
    // could end up in the same scope.
    ro.exact_big_integers = true;
    json::Json claims = json::parse(crypto::urlsafe_base64_decode(padded), ro);
    if (!claims.is_object()) return std::nullopt;
    auto id = claims.find("id");
    if (id == claims.end()) return std::nullopt;
    std::string text;
    if (json::is_big_integer(*id)) text = json::big_integer_digits(*id);
    else if (id->is_number_integer()) text = id->dump();
    else if (id->is_string()) text = id->get<std::string>();
    if (all_digits(text)) return text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Creates the missing folders of path, each private to the user.
void make_private_dirs(const fs::path& path) {
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    // Folders that already exist are accepted and keep their mode. EEXIST is also what a plain
    // file in the way gives, so the last component is checked again after the loop.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + built.string());
    }
  }
  if (!fs::is_directory(path)) throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + path.string());
}

// Reads the session file and checks the fields that later code uses without checks of its own.
// Whatever cannot be read or used counts as no session, so the upload starts anew instead of
// failing. The fingerprint is left to is_stale, and the version is not looked at.
std::optional<json::Json> load_session(const fs::path& state_path) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(state_path, ec)) return std::nullopt;
    std::string text;
    {
      std::FILE* f = std::fopen(state_path.c_str(), "rb");
      if (!f) return std::nullopt;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      bool failed = std::ferror(f);
      std::fclose(f);
      if (failed) return std::nullopt;
    }
    json::Json rec = json::parse(text);
    if (!rec.is_object()) return std::nullopt;
    auto id = rec.find("request_id");
    auto size = rec.find("size");
    auto created = rec.find("created_at");
    if (id == rec.end() || !id->is_string() || !crypto::is_uuid4(id->get<std::string>())) return std::nullopt;
    if (size == rec.end() || !size->is_number_integer() || json::is_big_integer(*size)) return std::nullopt;
    // A larger unsigned value would change when is_stale reads it as a signed 64-bit number.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    if (created == rec.end() || !created->is_number()) return std::nullopt;
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Expects a record that passed load_session, since size and created_at are read here directly. A
// creation time in the future gives a negative age and counts as fresh.
bool is_stale(const json::Json& rec, const std::string& fingerprint, std::int64_t size, double now) {
  auto fp = rec.find("fingerprint");
  if (fp == rec.end() || !fp->is_string() || fp->get<std::string>() != fingerprint) return true;
  if (rec["size"].get<std::int64_t>() != size) return true;
  return now - rec["created_at"].get<double>() > SESSION_TTL;
}

double default_jitter() {
  // One generator per thread, so parallel uploads need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.25)(rng);
}

std::shared_ptr<oss::Bucket> make_bucket(const std::shared_ptr<RefreshingUploadCredentials>& provider,
                                         const json::Json& descriptor, const PrivateUploadOptions& options) {
  oss::BucketOptions bo;
  bo.connect_timeout = options.storage_connect_timeout;
  bo.read_timeout = options.storage_read_timeout;
  bo.ca_file = options.ca_file;
  return std::make_shared<oss::Bucket>(provider, "https://" + descriptor["endpoint"].get<std::string>(),
                                       descriptor["bucket"].get<std::string>(), bo);
}

std::shared_ptr<RefreshingUploadCredentials> make_provider(const std::string& server_url, const std::string& token,
                                                           json::Json payload, const PrivateUploadOptions& options) {
  GrantOptions go;
  go.clock = options.clock;
  go.ca_file = options.ca_file;
  go.timeouts = options.grant_timeouts;
  return std::make_shared<RefreshingUploadCredentials>(server_url, token, std::move(payload), go);
}

// An exception_ptr does not show its type, so the error is thrown again and sorted by the handler
// that catches it.
bool is_local_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    return true;  // file system and input/output, std::filesystem included
  } catch (const http::HttpError&) {
    return true;  // the client's own failures (a malformed URL and the like)
  } catch (...) {
    return false;
  }
}

}  // namespace

// The user id is preferred because it outlives a token: a renewed token with the same id finds the
// same session, while a hash changes with the token.
std::string account_scope(std::string_view token) {
  if (auto id = user_id_of(token)) return "user:" + *id;
  return "token:" + crypto::sha256_hex(token);
}

fs::path upload_cache_root() { return paths::home_dir() / ".oss_resume_private" / "v2"; }

void abort_checkpoint(oss::Bucket& bucket, const oss::ResumableStore& store, const std::string& path,
                      const std::string& key) {
  std::string record_key = store.make_store_key(bucket.bucket_name(), key, paths::abspath(path));
  auto record = store.get(record_key);
  if (!record || json::is_falsy(*record)) return;
  auto id = record->find("upload_id");
  if (id != record->end() && !json::is_falsy(*id)) {
    // If the abort throws, the record below is not removed and the upload id stays known.
    bucket.abort_multipart_upload(key, id->is_string() ? id->get<std::string>() : json::dumps(*id));
  }
  store.remove(record_key);
}

PrivateUploadResult upload_private_audio(const std::string& path_arg, const std::string& token,
                                         const std::string& server_url, const std::string& purpose,
                                         const PrivateUploadOptions& options) {
  Clock& clock = *options.clock;
  const std::string path = paths::abspath(path_arg);
  struct stat st {};
  // Runs before the cache folders are made, so a missing file leaves nothing behind.
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path);
  const auto size = static_cast<std::int64_t>(st.st_size);

  std::string joined = rstrip_slashes(server_url);
  for (const std::string& part : {account_scope(token), purpose, path}) {
    // The zero byte keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would
    // hash alike. A path cannot contain one.
    joined += '\0';
    joined += part;
  }
  const std::string ns = crypto::sha256_hex(joined);
  const fs::path root = options.cache_root.value_or(upload_cache_root());
  make_private_dirs(root);
  const fs::path state_path = root / (ns + ".json");

  // Held until the function returns, back-off sleeps included, because the session file and the
  // checkpoint of this namespace must have one writer at a time.
  runtime::FileLock lock(state_path.string() + ".lock", options.lock_timeout, clock);
  runtime::report(kStage, "准备上传音频，正在读取续传进度", 0.0, "processing");
  const std::string fingerprint = runtime::sha256_file(path);

  std::optional<json::Json> session = load_session(state_path);
  oss::ResumableStore store(root / "checkpoints");
  if (session && is_stale(*session, fingerprint, size, clock.wall())) {
    // Give up the old upload with a grant reissued for its request id; best effort.
    try {
      auto old = make_provider(server_url, token,
                               upload_grant_request(path, (*session)["size"].get<std::int64_t>(), purpose,
                                                    (*session)["request_id"].get<std::string>()),
                               options);
      old->get_credentials();
      json::Json descriptor = *old->descriptor();
      auto old_bucket = make_bucket(old, descriptor, options);
      abort_checkpoint(*old_bucket, store, path, descriptor["object_key"].get<std::string>());
    } catch (const std::exception&) {
    }
    // Reached even when the abort failed, so an unreachable old upload does not block the new one.
    session.reset();
  }
  if (!session) {
    session = json::Json{{"version", 1},
                         {"request_id", crypto::random_uuid4()},
                         {"fingerprint", fingerprint},
                         {"size", size},
                         {"created_at", clock.wall()}};
    // Written before the first grant request, so that a run which dies at any later point leaves
    // its request id for the next one.
    runtime::atomic_json(state_path, *session);
  }

  auto provider = make_provider(server_url, token,
                                upload_grant_request(path, size, purpose, (*session)["request_id"].get<std::string>()),
                                options);
  runtime::TransferProgress progress(kStage, "上传音频", clock);

  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::shared_ptr<oss::Bucket> bucket;
    std::string object_key;
    std::exception_ptr error;
    try {
      // Inside the try, so that a failed grant is sorted and retried by the same rules as a failed
      // storage request.
      provider->get_credentials();
      json::Json descriptor = *provider->descriptor();
      object_key = descriptor["object_key"].get<std::string>();
      bucket = make_bucket(provider, descriptor, options);
      progress.reset();
      oss::ResumableOptions ro;
      ro.store = &store;
      ro.multipart_threshold = kMultipartThreshold;
      ro.part_size = kPartSize;
      // The first attempt sends three parts at a time, a retry one; parts already recorded in the
      // checkpoint are not sent again.
      ro.num_threads = attempt == 0 ? 3 : 1;
      ro.headers = {{"Content-Type", provider->payload()["content_type"].get<std::string>()}};
      ro.progress = [&progress](std::uint64_t consumed, std::uint64_t total) { progress(consumed, total); };
      oss::resumable_upload(*bucket, object_key, path, ro);
    } catch (...) {
      error = std::current_exception();
    }

    if (!error) {
      // The object is complete: failing to tidy up must not report the
      // upload as failed (the next run would send the whole file again).
      try {
        fs::remove(state_path);
      } catch (const std::exception& e) {
        console::print_line(fmt::format("⚠️ Upload complete, but its session file stays: {}", e.what()));
      }
      try {
        runtime::report(kStage, "音频上传完成，准备提交识别", 100.0, "completed");
      } catch (const std::exception& e) {
        console::print_line(fmt::format("⚠️ Upload complete, but its last progress event failed: {}", e.what()));
      }
      return {object_key, bucket};
    }

    FailureKind kind = error_kind(error);
    if (kind == FailureKind::Fatal) {
      try {
        // An UploadError already carries its code and goes on unchanged, with the session kept.
        // Other types fall through to the steps below.
        std::rethrow_exception(error);
      } catch (const UploadError&) {
        throw;
      } catch (...) {
      }
      // Leaves session and checkpoint in place, so a later run can continue if the file's content
      // is still the same.
      if (is_local_error(error)) throw UploadError::of(ASR_UPLOAD_LOCAL);
      // Without a client there is no way to send an abort. A client also means that this attempt
      // obtained a descriptor, which the next lines read.
      if (bucket) {
        try {
          abort_checkpoint(*bucket, store, path, provider->descriptor()->at("object_key").get<std::string>());
        } catch (const std::exception&) {
        }
      }
      std::error_code ec;
      // The error_code form does not throw, so a failed removal cannot take the place of the
      // rejection reported below.
      fs::remove(state_path, ec);
      throw UploadError::of(ASR_UPLOAD_REJECTED);
    }
    // Makes the next attempt fetch a new grant. The payload keeps its request id, so the same
    // multipart upload goes on.
    if (kind == FailureKind::Credentials) provider->invalidate();
    if (attempt + 1 == MAX_ATTEMPTS) throw UploadError::of(ASR_UPLOAD_PAUSED);
    runtime::report(kStage, fmt::format("上传连接中断，正在恢复（{}/{}），已上传进度保留", attempt + 1, MAX_ATTEMPTS - 1),
                    std::nullopt, "retrying");
    // With four attempts the waits are 1, 2 and 4 seconds plus jitter.
    clock.sleep(std::min(8.0, std::pow(2.0, attempt)) + (options.jitter ? options.jitter() : default_jitter()));
  }
  throw UploadError::of(ASR_UPLOAD_PAUSED);  // not reached
}

}  // namespace qvn::asr
