#include "local_providers/errors.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "local_providers/text_rules.h"

namespace qvn::local_providers {

namespace {

constexpr char32_t kEscape = 27;

// The value as text, before any cleaning. nullopt means "no detail".
std::optional<std::string> plain_text(const UserDetail& detail) {
  const auto& v = detail.value();
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return text::decode_lossy_text(*s);
  if (const auto* b = std::get_if<RawBytes>(&v)) return text::decode_lossy(b->bytes);
  const json::Json& j = std::get<json::Json>(v);
  if (j.is_null()) return std::nullopt;
  if (j.is_string()) return text::decode_lossy_text(j.get_ref<const std::string&>());
  // A list or map holding NaN, infinity or anything else JSON has no form
  // for shows in its Python form, as numbers do.
  if ((j.is_array() || j.is_object()) && json::is_strict_json(j)) return json::dumps(j);
  return json::py_str(j);
}

// Removes terminal escape sequences, then every C0 control except tab,
// line feed and carriage return.
std::string strip_controls(std::string_view utf8) {
  const std::u32string s = text::to_u32(utf8);
  std::u32string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c == kEscape) {
      if (i + 1 < n && s[i + 1] == U'[') {
        std::size_t j = i + 2;
        while (j < n && s[j] >= 48 && s[j] <= 63) ++j;
        while (j < n && s[j] >= 32 && s[j] <= 47) ++j;
        if (j < n && s[j] >= 64 && s[j] <= 126) {
          i = j + 1;
          continue;
        }
      }
      if (i + 1 < n && s[i + 1] >= 64 && s[i + 1] <= 95) {
        i += 2;
        continue;
      }
    }
    if (c >= 32 || c == 9 || c == 10 || c == 13) out.push_back(c);
    ++i;
  }
  return text::to_utf8(out);
}

std::string json_escaped_body(std::string_view secret, json::Ascii mode) {
  std::string quoted;
  json::append_quoted(quoted, secret, mode);
  if (quoted.size() >= 2) return quoted.substr(1, quoted.size() - 2);
  return quoted;
}


// Every form in which a credential can stand in the cleaned text: as
// configured, with its control characters cleaned away (the cleaning would
// otherwise break it up before the search), and JSON-escaped (a quote or
// backslash in it, or any non-ASCII text written by an ASCII-only writer).
// A value with spaces around it reaches the service trimmed (HTTP drops
// them), so its echo is the trimmed form: that form is redacted as well.
std::vector<std::string> redaction_forms(const Secrets& secrets) {
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    if (form.empty()) return;
    if (std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(std::move(form));
  };
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    add(secret);
    const std::string valid = text::decode_lossy(secret);
    for (const std::string& base : {valid, trim_text(valid)}) {
      add(strip_controls(base));
      add(json_escaped_body(base, json::Ascii::Keep));
      add(json_escaped_body(base, json::Ascii::Escape));
    }
  }
  // Longest first, so no shorter credential inside a longer one leaves a
  // tail of the longer one visible.
  std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return text::length(a) > text::length(b);
  });
  return forms;
}

}  // namespace

LocalProviderError::LocalProviderError(std::string_view code, std::string_view message,
                                       const UserDetail& user_detail, const Secrets& secrets,
                                       std::optional<int> http_status)
    : std::runtime_error(std::string(message)),
      code_(code.starts_with("LOCAL_") ? std::string(code) : std::string(LOCAL_RESPONSE_INVALID)),
      message_(text::cut(message.empty() ? DEFAULT_ERROR_MESSAGE : message, MAX_MESSAGE_CHARS)),
      user_detail_(plain_user_detail(user_detail, secrets)),
      http_status_(http_status) {}

json::Json LocalProviderError::to_result() const {
  json::Json result = json::Json::object();
  result["success"] = false;
  result["code"] = code_;
  result["error_code"] = code_;
  result["error"] = message_;
  if (!user_detail_.empty()) result["user_detail"] = user_detail_;
  if (http_status_) result["http_status"] = *http_status_;
  return result;
}

json::Json local_error_result(const std::exception& error) {
  if (const auto* local = dynamic_cast<const LocalProviderError*>(&error)) {
    return local->to_result();
  }
  return LocalProviderError(LOCAL_RESPONSE_INVALID, UNEXPECTED_FAILURE_MESSAGE).to_result();
}

json::Json local_error_result(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const LocalProviderError& local) {
    return local.to_result();
  } catch (...) {
  }
  return LocalProviderError(LOCAL_RESPONSE_INVALID, UNEXPECTED_FAILURE_MESSAGE).to_result();
}

std::string plain_user_detail(const UserDetail& value, const Secrets& secrets) {
  const std::optional<std::string> raw = plain_text(value);
  if (!raw) return {};
  std::string text = strip_controls(*raw);
  for (const auto& form : redaction_forms(secrets)) text = text::replace_all(text, form, REDACTED_MARKER);
  return text::cut(trim_detail(text), MAX_USER_DETAIL_CHARS);
}

bool configured_secret_in(const UserDetail& value, const Secrets& secrets) {
  const std::optional<std::string> raw = plain_text(value);
  if (!raw) return false;
  for (const auto& secret : secrets) {
    if (!secret.empty() && raw->find(secret) != std::string::npos) return true;
  }
  return false;
}

void reject_configured_secret_echo(const UserDetail& value, const Secrets& secrets) {
  Secrets present;
  for (const auto& secret : secrets) {
    if (!secret.empty()) present.push_back(secret);
  }
  if (configured_secret_in(value, present)) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, SECRET_ECHO_MESSAGE, value, present);
  }
}

}  // namespace qvn::local_providers
