#include "asr/word_alignment.h"

#include "asr/char_util.h"

namespace qvn::asr {

std::optional<std::vector<std::int32_t>> _map_chars_to_words(std::u32string_view text,
                                                             const std::vector<EngineWord>& words) {
  const std::size_t n_words = words.size();
  if (n_words == 0) return std::nullopt;
  std::vector<std::int32_t> char_word(text.size(), NO_WORD);
  std::size_t wi = 0;
  std::size_t ci = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (wi >= n_words) break;
    const std::u32string* wtext = &words[wi].text;
    if (ci >= wtext->size()) {
      // Only an empty word gets here: step over it.
      ++wi;
      ci = 0;
      if (wi >= n_words) break;
      wtext = &words[wi].text;
    }
    const char32_t key = lower_key(text[i]);
    if (!wtext->empty() && key == lower_key((*wtext)[ci])) {
      char_word[i] = static_cast<std::int32_t>(wi);
      if (++ci >= wtext->size()) {
        ++wi;
        ci = 0;
      }
    } else if (ci == 0 && wi + 1 < n_words) {
      // At a word start the character may open the following word instead:
      // the current one was not spelled out in the text.
      const std::u32string& nxt = words[wi + 1].text;
      if (!nxt.empty() && key == lower_key(nxt[0])) {
        ++wi;
        char_word[i] = static_cast<std::int32_t>(wi);
        ci = 1;
        if (nxt.size() == 1) {
          ++wi;
          ci = 0;
        }
      }
    }
  }
  const std::size_t consumed = wi + (ci > 0 ? 1 : 0);
  if (static_cast<double>(consumed) < 0.6 * static_cast<double>(n_words)) return std::nullopt;
  return char_word;
}

}  // namespace qvn::asr
