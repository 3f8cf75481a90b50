/*
 * Runs serve_vocal_requests in process with a recording separator and checks what it prints and
 * which calls it makes. serve() feeds the request text through a temporary file or a late pipe and
 * returns calls, output and errors together as a Served. The tests vary line content, input
 * timing, field values and line ends in turn. Most expected output is compared byte for byte, so
 * key order and spacing of the JSON count as behaviour.
 */
#include "vocal/vocal_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/transfer_progress.h"
#include "testing/console_capture.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace qvn::vocal {
namespace {

using json::Json;

// The arguments of one separator call, copied because the daemon's own strings end with the
// request.
struct Call {
  std::string input, output_dir;
  std::optional<std::string> model_name;
  bool use_gpu;
};

// Serves the given standard input with a separator that records its calls
// and reports one event; input "boom" fails.
struct Served {
  // Stays empty when a request is refused before the separator is reached.
  std::vector<Call> calls;
  std::string out, err;
};

// From a file, or (late) a non-blocking pipe that is still empty when the
// daemon first reads.
Served serve(const std::string& requests, bool late = false) {
  testing::TempDir dir;
  const std::string path = dir.write("stdin", requests).string();
  Served s;
  testing::ConsoleCapture capture;
  std::optional<testing::LatePipe> pipe;
  if (late) pipe.emplace(requests);
  // The pipe's descriptor is duplicated so that the close below ends only this copy.
  const int fd = late ? ::dup(pipe->fd()) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  serve_vocal_requests(fd, [&s](const std::string& input, const std::string& output_dir,
                                const std::optional<std::string>& model_name, bool use_gpu) {
    // Recorded before the possible throw, so a "boom" request still counts as one call.
    s.calls.push_back({input, output_dir, model_name, use_gpu});
    runtime::report("vocal_separation", "正在分离人声");
    if (input == "boom") throw std::runtime_error("boom failed");
    Json r = Json::object();
    r["vocals"] = output_dir + "/v.wav";
    r["instrumental"] = output_dir + "/i.wav";
    r["duration_sec"] = 1.5;
    r["device"] = "CACHE";
    r["elapsed_sec"] = 0.01;
    return r;
  });
  ::close(fd);
  s.out = capture.out();
  s.err = capture.err();
  return s;
}

std::string response(const std::string& json_text) { return std::string(RESP_MARKER) + json_text + "\n"; }

TEST(VocalDaemon, AnswersEveryNonBlankLineOnce) {
  // Starts right after the id's value, so each case can put its own id in front. The "o/" paths
  // follow from the output_dir "o" that the cases send.
  const std::string ok = ", \"success\": true, \"vocals\": \"o/v.wav\", \"instrumental\": \"o/i.wav\", "
                         "\"duration_sec\": 1.5, \"device\": \"CACHE\", \"elapsed_sec\": 0.01}";
  // Left without its closing brace: a case either closes it or first adds the request_id it
  // expects.
  const std::string event = "[PARTIAL] {\"stage\": \"transfer\", \"transfer_stage\": \"vocal_separation\", "
                            "\"message\": \"正在分离人声\", \"state\": \"processing\"";
  struct Case {
    std::string line;
    std::string out;  // everything printed for the line
    int calls;
  };
  // An id of 0 or none leaves request_id out of the event, yet the response still echoes 0 or
  // null. The id 1180591620717411303424 is 2 to the 70th, too large for 64 bits, and must come
  // back digit for digit. A broken line such as {"id": 1, is answered with a null id since nothing
  // was parsed; its 9 bytes explain offset 9. With "output_dir": 5 and no input, the missing field
  // is reported before the wrong type.
  const Case cases[] = {
      {"", "", 0},
      {" \t ", "", 0},
      {"  {\"id\": 7, \"input\": \"a.wav\", \"output_dir\": \"o\"}  ",
       event + ", \"request_id\": 7}\n" + response("{\"id\": 7" + ok), 1},
      {"{\"input\": \"a.wav\", \"output_dir\": \"o\", \"extra\": [1]}", event + "}\n" + response("{\"id\": null" + ok), 1},
      {"{\"id\": 0, \"input\": \"a.wav\", \"output_dir\": \"o\"}", event + "}\n" + response("{\"id\": 0" + ok), 1},
      {"{\"id\": {\"job\": [1, \"é\"]}, \"input\": \"a.wav\", \"output_dir\": \"o\"}",
       event + ", \"request_id\": {\"job\": [1, \"é\"]}}\n" + response("{\"id\": {\"job\": [1, \"é\"]}" + ok), 1},
      {"{\"id\": 1180591620717411303424, \"input\": \"a.wav\"}",
       response("{\"id\": 1180591620717411303424, \"success\": false, \"error\": \"'output_dir'\"}"), 0},
      {"plain text",
       response("{\"id\": null, \"success\": false, \"error\": \"invalid request json: Expecting value at offset 0\"}"), 0},
      {"{\"id\": 1,", response("{\"id\": null, \"success\": false, \"error\": \"invalid request json: Expecting "
                               "property name enclosed in double quotes at offset 9\"}"),
       0},
      {"\"\xff\"", response("{\"id\": null, \"success\": false, \"error\": \"invalid request json: Invalid UTF-8 at "
                            "offset 1\"}"),
       0},
      {"[1, 2]", response("{\"id\": null, \"success\": false, \"error\": \"invalid request json: a request is one JSON "
                          "object, not list\"}"),
       0},
      {"null", response("{\"id\": null, \"success\": false, \"error\": \"invalid request json: a request is one JSON "
                        "object, not NoneType\"}"),
       0},
      {"{\"id\": 2, \"input\": \"a.wav\"}", response("{\"id\": 2, \"success\": false, \"error\": \"'output_dir'\"}"), 0},
      {"{\"id\": 3, \"output_dir\": 5}", response("{\"id\": 3, \"success\": false, \"error\": \"'input'\"}"), 0},
      {"{\"id\": 4, \"input\": 5, \"output_dir\": \"o\"}",
       response("{\"id\": 4, \"success\": false, \"error\": \"input must be a string, not int\"}"), 0},
      {"{\"id\": 5, \"input\": \"a\", \"output_dir\": \"o\", \"model_name\": [\"m\"]}",
       response("{\"id\": 5, \"success\": false, \"error\": \"model_name must be a string, not list\"}"), 0},
      {"{\"id\": 6, \"input\": \"a\\u0000.wav\", \"output_dir\": \"o\"}",
       response("{\"id\": 6, \"success\": false, \"error\": \"input: embedded null byte\"}"), 0},
      {"{\"id\": \"b\", \"input\": \"boom\", \"output_dir\": \"o\"}",
       event + ", \"request_id\": \"b\"}\n" + response("{\"id\": \"b\", \"success\": false, \"error\": \"boom failed\"}"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh run per case keeps the output and calls of one line apart from those of the others.
    Served s = serve(c.line + "\n");
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(static_cast<int>(s.calls.size()), c.calls);
    // A failure after a parsed request leaves its trace on standard error.
    const bool failed_request = c.out.find("\"success\": false") != std::string::npos &&
                                c.out.find("invalid request json") == std::string::npos;
    // Compared both ways: successes, blank lines and unparsable lines must leave standard error
    // empty.
    EXPECT_EQ(!s.err.empty(), failed_request) << s.err;
  }
}

TEST(VocalDaemon, WaitsOnANonBlockingInput) {
  // The first read finds no data yet; taking that for the end of input would leave the request
  // unserved and calls empty.
  Served s = serve("{\"id\": 3, \"input\": \"a.wav\", \"output_dir\": \"o\"}\n", true);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_NE(s.out.find(std::string(RESP_MARKER) + "{\"id\": 3, \"success\": true"), std::string::npos) << s.out;
}

TEST(VocalDaemon, PassesTheFieldsOnAsTheySay) {
  struct Case {
    // Spliced in before the closing brace, so a non-empty value has to begin with a comma.
    std::string extra;
    std::optional<std::string> model_name;
    bool use_gpu;
  };
  // Emptiness and zero decide, not meaning: "false" is a non-empty string and [0] a non-empty
  // list, so both keep the GPU on, as does -1. A null model_name arrives as no name at all.
  const Case cases[] = {
      {"", std::nullopt, true},
      {", \"model_name\": null, \"use_gpu\": \"false\"", std::nullopt, true},
      {", \"model_name\": \"m.onnx\", \"use_gpu\": false", "m.onnx", false},
      {", \"use_gpu\": 0", std::nullopt, false},
      {", \"use_gpu\": 0.0", std::nullopt, false},
      {", \"use_gpu\": null", std::nullopt, false},
      {", \"use_gpu\": \"\"", std::nullopt, false},
      {", \"use_gpu\": []", std::nullopt, false},
      {", \"use_gpu\": {}", std::nullopt, false},
      {", \"use_gpu\": [0]", std::nullopt, true},
      {", \"use_gpu\": -1", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Served s = serve("{\"input\": \"in put.wav\", \"output_dir\": \"歌/out\"" + c.extra + "}\n");
    // Stops the test here if there was no call, since the checks below index calls[0].
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].input, "in put.wav");
    EXPECT_EQ(s.calls[0].output_dir, "歌/out");
    EXPECT_EQ(s.calls[0].model_name, c.model_name);
    EXPECT_EQ(s.calls[0].use_gpu, c.use_gpu);
  }
}

TEST(VocalDaemon, LinesEndAtLineFeedsAndCarriageReturns) {
  // Ends just before the id's value; each use appends a number and the closing brace.
  const std::string r = "{\"input\": \"a\", \"output_dir\": \"o\", \"id\": ";
  // Covers CR LF, a lone CR between requests, a blank line, and a CR as the very last byte, which
  // counts as a line end only once the input has closed.
  Served s = serve(r + "1}\r\n" + r + "2}\r" + r + "3}\n\n" + r + "4}\r");
  Served last = serve(r + "5}");  // no line end before the input closes
  std::vector<std::string> ids;
  // Progress events share the output, so only lines with the marker are parsed. The exact id list
  // shows that each request was answered once and in order.
  for (const std::string& line : text::splitlines(s.out + last.out)) {
    if (line.starts_with(RESP_MARKER)) ids.push_back(json::dumps(json::parse(line.substr(RESP_MARKER.size()))["id"]));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

}  // namespace
}  // namespace qvn::vocal
