/*
 * Translates lines of text through a Microsoft Translator style HTTP API, reached either by a
 * proxy with a session token or directly with a subscription key. Lines are whitespace-normalised,
 * grouped into chunks, joined with newlines and sent as one text per chunk. Each reply is split
 * back into lines, by newline when the counts agree and by sentence lengths otherwise, and stored
 * at the original positions. A chunk that fails throws, so callers get a full result vector or an
 * exception, never a partial one.
 */
#include "translation/ms_translate.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/text.h"
#include "translation/llm.h"
#include "translation/sentence_align.h"

namespace qvn::translation {

namespace {

// Falls back to the process-wide cloud manager when the options carry none. The result is a
// reference, so a manager given in the options must outlive its use here.
const runtime::CloudManager& cloud_of(const WrOptions& options) {
  return options.cloud != nullptr ? *options.cloud : runtime::cloud_manager();
}

// The session token only goes to the vendor cloud: its configured domain,
// or the host the cloud session itself talks to.
bool trusted_proxy(const std::string& url, const runtime::CloudManager& cm) {
  if (host_on_domain(url, cm.get_config_text("LLM_ECS_PROXY_DOMAIN"))) return true;
  // An empty cloud host counts as no match and is never passed on to the domain comparison.
  const std::string cloud_host = url_hostname(cm.base_url());
  return !cloud_host.empty() && host_on_domain(url, cloud_host);
}

// Checked array access that turns a malformed reply into an error naming the missing part. The
// returned reference points into v, so v must stay alive while it is used.
const json::Json& at_index(const json::Json& v, std::size_t i, const char* what) {
  if (!v.is_array() || v.size() <= i) throw std::runtime_error(fmt::format("WR reply has no {}", what));
  return v[i];
}

}  // namespace

// Built once on first use and shared afterwards. Lookup is by exact, case-sensitive name, and the
// transparent comparator lets a string_view be searched without building a string. Some codes
// carry a script, such as Chinese to zh-Hans and Serbian to sr-Latn.
const std::map<std::string, std::string, std::less<>>& lang_name_to_code() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"Afrikaans", "af"},  {"Arabic", "ar"},      {"Armenian", "hy"},     {"Assamese", "as"},
      {"Azerbaijani", "az"}, {"Bengali", "bn"},    {"Bosnian", "bs"},      {"Bulgarian", "bg"},
      {"Catalan", "ca"},    {"Chichewa", "nya"},   {"Chinese", "zh-Hans"}, {"Croatian", "hr"},
      {"Czech", "cs"},      {"Danish", "da"},      {"Dutch", "nl"},        {"English", "en"},
      {"Estonian", "et"},   {"Filipino", "fil"},   {"Finnish", "fi"},      {"French", "fr"},
      {"Galician", "gl"},   {"Georgian", "ka"},    {"German", "de"},       {"Greek", "el"},
      {"Gujarati", "gu"},   {"Hausa", "ha"},       {"Hebrew", "he"},       {"Hindi", "hi"},
      {"Hungarian", "hu"},  {"Icelandic", "is"},   {"Indonesian", "id"},   {"Irish", "ga"},
      {"Italian", "it"},    {"Japanese", "ja"},    {"Kannada", "kn"},      {"Kazakh", "kk"},
      {"Kirghiz", "ky"},    {"Korean", "ko"},      {"Latvian", "lv"},      {"Lingala", "ln"},
      {"Lithuanian", "lt"}, {"Macedonian", "mk"},  {"Malay", "ms"},        {"Malayalam", "ml"},
      {"Marathi", "mr"},    {"Nepali", "ne"},      {"Norwegian", "nb"},    {"Pashto", "ps"},
      {"Persian", "fa"},    {"Polish", "pl"},      {"Portuguese", "pt"},   {"Punjabi", "pa"},
      {"Romanian", "ro"},   {"Russian", "ru"},     {"Serbian", "sr-Latn"}, {"Sindhi", "sd"},
      {"Slovak", "sk"},     {"Slovenian", "sl"},   {"Somali", "so"},       {"Spanish", "es"},
      {"Swahili", "sw"},    {"Swedish", "sv"},     {"Tamil", "ta"},        {"Telugu", "te"},
      {"Thai", "th"},       {"Turkish", "tr"},     {"Ukrainian", "uk"},    {"Urdu", "ur"},
      {"Vietnamese", "vi"}, {"Welsh", "cy"},
  };
  return table;
}

bool is_supported_language(std::string_view lang_name) {
  const auto& table = lang_name_to_code();
  return table.find(lang_name) != table.end();
}

// Picks the route: a non-empty session token selects the proxy, and only without one is the
// subscription key tried. A rejected proxy URL throws instead of falling back to the key.
WrRoute _build_request(std::string_view to_code, const WrOptions& options) {
  const runtime::CloudManager& cm = cloud_of(options);
  WrRoute route;
  // Sentence lengths are requested on every call because _align_by_sentlen needs them when the
  // newline count of a reply differs.
  route.query = {{"api-version", "3.0"}, {"to", std::string(to_code)}, {"includeSentenceLength", "true"}};
  const auto& token = cm.get_token();
  if (token && !token->empty()) {
    route.url = rstrip_slashes(
        cm.get_config_text("TRANSLATOR_PROXY_URL", cm.base_url() + std::string(TRANSLATOR_PROXY_PATH)));
    // This check must come before the headers are built, since they carry the token.
    if (!trusted_proxy(route.url, cm)) {
      throw std::runtime_error(
          "Translator proxy URL is not on the vendor cloud's domain; the session token is not sent there");
    }
    route.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    return route;
  }
  const std::string key = cm.get_config_text("MICROSOFT_TRANSLATOR_KEY");
  if (key.empty()) {
    throw std::runtime_error(
        "No translator route available: need a session token for the proxy or MICROSOFT_TRANSLATOR_KEY in "
        "local .env");
  }
  std::string endpoint = cm.get_config_text("MICROSOFT_TRANSLATOR_ENDPOINT");
  if (endpoint.empty()) endpoint = DEFAULT_AZURE_ENDPOINT;
  route.url = rstrip_slashes(endpoint) + "/translate";
  route.headers = {{"Ocp-Apim-Subscription-Key", key}, {"Content-Type", "application/json"}};
  const std::string region = cm.get_config_text("MICROSOFT_TRANSLATOR_REGION");
  // The region header is left out when no region is configured, rather than sent empty.
  if (!region.empty()) route.headers.push_back({"Ocp-Apim-Subscription-Region", region});
  return route;
}

// Sends one text and returns the first translation object of the reply. Transport errors,
// unparsable JSON, status 429 and 5xx are retried up to WR_ATTEMPTS; other non-200 statuses and
// replies of the wrong shape throw at once.
json::Json _request_translation(std::string_view text, std::string_view to_code, const WrOptions& options) {
  const WrRoute route = _build_request(to_code, options);
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  json::Json body = json::Json::array();
  body.push_back(json::Json::object({{"Text", std::string(text)}}));

  http::Request request;
  request.method = "POST";
  request.url = route.url;
  request.query = route.query;
  request.headers = route.headers;
  request.body = json::dumps(body, json::Ascii::Escape);
  request.timeouts = http::Timeouts{WR_TIMEOUT_SECONDS, WR_TIMEOUT_SECONDS};

  std::string last_error;
  for (int attempt = 0; attempt < WR_ATTEMPTS; ++attempt) {
    // The wait grows with the attempt: none before the first, 1.5 seconds before the second, 3
    // before the third. It goes through the injected clock, so tests need not really wait.
    if (attempt > 0) clock.sleep(1.5 * attempt);
    std::optional<json::Json> data;
    try {
      http::Session session;  // no connection outlives its request
      const http::Response response = session.send(request);
      if (response.status != 200) {
        last_error = fmt::format("HTTP {}: {}", response.status, text::cut(text::decode_lossy(response.body), 200));
        if (response.status == 429 || response.status >= 500) continue;
        // Neither handler below catches this runtime_error, so it leaves the loop without another
        // attempt.
        throw std::runtime_error("WR translate failed: " + last_error);
      }
      json::ReadOptions read;
      read.allow_bom = true;
      read.exact_big_integers = true;  // a sentence length of any size stays an integer
      data = json::parse(text::decode_lossy(response.body), read);
    } catch (const http::HttpError& e) {
      last_error = e.what();
      continue;
    } catch (const json::ParseError& e) {
      last_error = e.what();
      continue;
    }
    // One text was sent for one target language, so only element 0 is read at both levels.
    // Reaching here means parsing succeeded and data is set.
    const json::Json& first = at_index(*data, 0, "first element");
    if (!first.is_object() || !first.contains("translations")) {
      throw std::runtime_error("WR reply has no translations");
    }
    return at_index(first["translations"], 0, "translation");
  }
  throw std::runtime_error("WR translate failed after retries: " + last_error);
}

// Groups the indexes of non-empty lines, in order, under both a size and a line limit. Empty lines
// are in no chunk, so they cost no request.
std::vector<std::vector<std::size_t>> wr_chunks(const std::vector<std::string>& cleaned) {
  std::vector<std::vector<std::size_t>> chunks;
  std::vector<std::size_t> current;
  std::size_t count = 0;
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (cleaned[i].empty()) continue;
    // The extra one stands for the newline that joins lines; lines of 4 and 6 count as 5 + 7 = 12.
    const std::size_t n = text::length(cleaned[i]) + 1;
    // The non-empty test keeps an empty chunk from being emitted, and lets a single line above the
    // size limit form a chunk alone instead of being split.
    if (!current.empty() && (count + n > CHUNK_CHAR_LIMIT || current.size() >= CHUNK_LINE_LIMIT)) {
      chunks.push_back(std::move(current));
      current.clear();
      count = 0;
    }
    current.push_back(i);
    count += n;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::vector<std::string> translate_lines(const std::vector<std::string>& lines,
                                         std::string_view target_lang_name, const WrOptions& options) {
  return translate_lines(std::vector<std::optional<std::string>>(lines.begin(), lines.end()), target_lang_name,
                         options);
}

std::vector<std::string> translate_lines(const std::vector<std::optional<std::string>>& lines,
                                         std::string_view target_lang_name, const WrOptions& options) {
  const auto& table = lang_name_to_code();
  const auto code = table.find(target_lang_name);
  // The language is checked before any work, so an unknown name throws even for an empty list.
  if (code == table.end()) {
    throw std::invalid_argument("Language not supported by WR translator: " + std::string(target_lang_name));
  }
  std::vector<std::string> cleaned;
  cleaned.reserve(lines.size());
  for (const auto& line : lines) {
    std::string c;
    if (line) {
      // Collapsing whitespace also removes line breaks inside a line, so the newlines in the
      // joined text separate source lines only. A missing or blank line becomes an empty string.
      for (const auto& word : text::split_whitespace(*line)) {
        if (!c.empty()) c += ' ';
        c += word;
      }
    }
    cleaned.push_back(std::move(c));
  }
  // Preset to empty strings, which is what skipped lines keep, so the output has the same size as
  // the input.
  std::vector<std::string> results(lines.size());
  for (const auto& chunk : wr_chunks(cleaned)) {
    std::vector<std::string> src_lines;
    src_lines.reserve(chunk.size());
    std::string joined;
    for (std::size_t pos : chunk) {
      if (!src_lines.empty()) joined += '\n';
      joined += cleaned[pos];
      src_lines.push_back(cleaned[pos]);
    }
    const json::Json item = _request_translation(joined, code->second, options);
    if (!item.is_object()) throw std::runtime_error("WR translation is not an object");
    std::string translated;
    if (auto t = item.find("text"); t != item.end() && !json::is_falsy(*t)) {
      if (!t->is_string()) throw std::runtime_error("WR translation text is not a string");
      translated = t->get<std::string>();
    }
    std::vector<std::string> pieces;
    std::size_t from = 0;
    // Keeps empty pieces, so "a\n\nb" gives three and a trailing newline adds an empty one; the
    // count test below relies on this.
    while (true) {
      const std::size_t lf = translated.find('\n', from);
      pieces.push_back(translated.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
      if (lf == std::string::npos) break;
      from = lf + 1;
    }
    std::vector<std::string> outputs;
    if (pieces.size() == src_lines.size()) {
      for (const auto& p : pieces) outputs.push_back(text::strip(p));
    } else {
      console::print_line(fmt::format("[WRTranslate] Line count mismatch ({} vs {}), using sentLen alignment",
                                      pieces.size(), src_lines.size()));
      console::flush();
      auto aligned = _align_by_sentlen(src_lines, item);
      bool usable = false;
      if (aligned) {
        // An alignment in which every line is empty is treated like none at all.
        for (const auto& a : *aligned) usable = usable || !a.empty();
      }
      if (!usable) throw std::runtime_error("WR translation alignment failed");
      outputs = std::move(*aligned);
    }
    // chunk[k] maps the k-th output back to its input position: for chunk {0, 2}, output 1 goes to
    // result 2. The second bound guards against an alignment shorter than the chunk.
    for (std::size_t k = 0; k < chunk.size() && k < outputs.size(); ++k) results[chunk[k]] = std::move(outputs[k]);
  }
  return results;
}

}  // namespace qvn::translation
