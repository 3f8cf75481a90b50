/*
 * Cuts a byte stream into request lines, runs the separator on each in turn and prints a marked
 * JSON response. serve_vocal_requests does the cutting, serve_request_line parses one line and
 * picks a success or failure answer, and _send prints it. The field helpers throw instead of
 * answering, so bad fields and separator errors meet in one catch and the loop goes on to the next
 * line. Between lines, only the unread bytes, the position in them and the end-of-input flag are
 * kept.
 */
#include "vocal/vocal_daemon.h"

#include <unistd.h>

#include <stdexcept>

#include "base/console.h"
#include "base/text.h"
#include "cli/failure_text.h"
#include "runtime/transfer_progress.h"
#include "vocal/separate_vocals.h"

namespace qvn::vocal {

using json::Json;

namespace {

// Python's name of a decoded value's type, for the wrong-type answer.
std::string type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  // Integers come before is_number, which holds for them too; in the other order 5 would be
  // reported as a float.
  if (v.is_number_integer() || json::is_big_integer(v)) return "int";
  if (v.is_number()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

// The reference points into request and is valid only as long as request lives.
const Json& required(const Json& request, const char* field) {
  auto it = request.find(field);
  // The message is nothing but the quoted key, so a client sees 'output_dir' as the whole error.
  if (it == request.end()) throw std::invalid_argument(std::string("'") + field + "'");
  return *it;
}

std::string text_field(const Json& value, const char* field) {
  if (!value.is_string()) throw std::invalid_argument(std::string(field) + " must be a string, not " + type_name(value));
  std::string s = value.get<std::string>();
  // A path stops at a NUL byte; refuse it instead of opening a shorter one.
  if (s.find('\0') != std::string::npos) throw std::invalid_argument(std::string(field) + ": embedded null byte");
  return s;
}

Json failure(Json id, std::string_view error) {
  Json r = Json::object();
  r["id"] = std::move(id);
  r["success"] = false;
  r["error"] = error;
  return r;
}

Json separate_request(const Json& request, const Separator& separate) {
  // Both lookups come before the type checks: {"input": 5} is answered with the missing
  // 'output_dir', not with the wrong type of input.
  const Json& input = required(request, "input");
  const Json& output_dir = required(request, "output_dir");
  const std::string input_audio = text_field(input, "input");
  const std::string folder = text_field(output_dir, "output_dir");
  std::optional<std::string> model_name;
  if (auto it = request.find("model_name"); it != request.end() && !it->is_null()) {
    model_name = text_field(*it, "model_name");
  }
  auto gpu = request.find("use_gpu");
  // An absent use_gpu means true. A present one counts by truthiness, so null, 0 and "" switch it
  // off while the string "false" leaves it on.
  const bool use_gpu = gpu == request.end() || !json::is_falsy(*gpu);
  return separate(input_audio, folder, model_name, use_gpu);
}

}  // namespace

void _send(const Json& payload) {
  std::string line(RESP_MARKER);
  line += json::dumps(payload);
  line += '\n';
  console::print(line);
  console::flush();
}

void serve_request_line(std::string_view raw, const Separator& separate) {
  // Bytes that are not UTF-8 are the parser's to refuse, not to be repaired.
  const std::string line = text::is_valid_utf8(raw) ? text::strip(raw) : std::string(raw);
  if (line.empty()) return;
  Json request;
  try {
    // An id is echoed unchanged, a big integer too.
    json::ReadOptions options;
    options.exact_big_integers = true;
    request = json::parse(line, options);
  } catch (const std::exception& e) {
    _send(failure(nullptr, std::string("invalid request json: ") + e.what()));
    return;
  }
  if (!request.is_object()) {
    _send(failure(nullptr, "invalid request json: a request is one JSON object, not " + type_name(request)));
    return;
  }
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  try {
    Json result;
    {
      // Ties progress events reported during the separation to this request; the inner block ends
      // the scope before the response is sent.
      auto scope = runtime::transfer_scope(id);
      result = separate_request(request, separate);
    }
    Json response = Json::object();
    response["id"] = id;
    response["success"] = true;
    // Copied after id and success, so a result key with either name replaces the value set above.
    for (auto& [k, v] : result.items()) response[k] = v;
    _send(response);
  } catch (const std::exception& e) {
    // Also reached when sending the success response throws; the client then gets a failure with
    // the same id.
    console::print_line(cli::failure_trace(e), console::Stream::Err);
    console::flush(console::Stream::Err);
    _send(failure(id, e.what()));
  }
}

void serve_vocal_requests(int input_fd, const Separator& separate) {
  std::string buffer;
  std::size_t start = 0;
  char chunk[65536];
  bool eof = false;
  while (!eof || start < buffer.size()) {
    // Lines end at LF, CR or CR LF. A CR at the end of what has arrived
    // waits for the next byte, which may be its LF.
    std::size_t end = buffer.find_first_of("\r\n", start);
    if (end != std::string::npos && !(buffer[end] == '\r' && end + 1 == buffer.size() && !eof)) {
      // With "a\r\nb" buffered, end is 1 and next is 3, so the pair counts as one line end; a lone
      // CR or LF advances by one.
      const std::size_t next = buffer[end] == '\r' && end + 1 < buffer.size() && buffer[end + 1] == '\n' ? end + 2 : end + 1;
      serve_request_line(std::string_view(buffer).substr(start, end - start), separate);
      start = next;
      continue;
    }
    if (eof) {
      // Input may close without a line end. The break is needed because start is not moved and the
      // loop condition would stay true.
      serve_request_line(std::string_view(buffer).substr(start), separate);
      break;
    }
    // Reached only when no complete line is left, so the views handed out above are no longer in
    // use when the bytes move.
    buffer.erase(0, start);
    start = 0;
    const std::size_t n = console::read_some(input_fd, chunk, sizeof chunk, "reading the daemon's requests");
    if (n == 0) {
      eof = true;
    } else {
      buffer.append(chunk, n);
    }
  }
}

void run_vocal_daemon() {
  console::print_line_flushed("[VocalDaemon] 启动完成，等待任务...");
  serve_vocal_requests(STDIN_FILENO, [](const std::string& input, const std::string& output_dir,
                                        const std::optional<std::string>& model_name, bool use_gpu) {
    return separate_vocals(input, output_dir, model_name, use_gpu);
  });
}

}  // namespace qvn::vocal
