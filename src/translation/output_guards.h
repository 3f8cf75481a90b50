// Checks a model line must pass before it may replace the line it was
// asked to translate, polish or shorten: protected values (URLs, numbers,
// money, percentages, model names), the sentence-final predicate, modal
// words, and invisible control or direction characters.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "local_providers/errors.h"
#include "translation/reply_value.h"

namespace qvn::translation {

// Token text -> number of occurrences.
using TokenCounts = std::map<std::string, int>;

inline constexpr std::array<std::string_view, 5> ENTITY_KINDS = {"url", "percentage", "money",
                                                                 "model", "number"};

struct ProtectedEntities {
  TokenCounts url, percentage, money, model, number;
  // One of ENTITY_KINDS.
  const TokenCounts& operator[](std::string_view kind) const;
};

inline constexpr std::u32string_view SENTENCE_TAIL_PUNCTUATION =
    U" \u3002\uFF0E.!\uFF01?\uFF1F\u2026\u2025~\u301C\u3001,\uFF0C;\uFF1B:\uFF1A\"'\u201D\u2019)"
    U"\uFF09]\u300D\u300F\u3011";

inline constexpr std::array<std::u32string_view, 13> KOREAN_PREDICATE_ENDINGS = {
    U"다", U"요", U"까", U"죠", U"네", U"군", U"야", U"어", U"아", U"지", U"라", U"자", U"오"};

struct ModalityRow {
  std::string_view lang;
  std::string_view pattern;
};

inline constexpr std::array<ModalityRow, 10> MODALITY_PATTERNS = {{
    {"english",
     R"(\b(?:can|can't|cannot|could|may|might|must|mustn't|should|shouldn't|shall|ought|need|needs|have to|has to|had to|able to|allowed to|supposed to)\b)"},
    {"chinese", "(?:可以|可能|能够|不能|能|应该|应当|必须|需要|最好|不妨)"},
    {"cantonese", "(?:可以|可能|能夠|唔可以|應該|應當|必須|需要|最好)"},
    {"japanese",
     "(?:できます|できる|できません|できない|られます|られる|れます|てもいい|ても良い|べき|"
     "なければ|なくては|必要|かもしれ|ましょう|ください|下さい|しよう|でしょう|はず)"},
    {"korean", "(?:수 있|수가 있|수 없|해야|아야 |어야 |하세요|십시오|겠)"},
    {"spanish",
     R"(\b(?:puedes?|puedo|pueden|podr\w+|debes?|debe|deben|deber\w+|tienes? que|tiene que|hay que)\b)"},
    {"french",
     R"(\b(?:peux|peut|pouvez|pouvons|peuvent|pourra\w*|pourrai\w*|dois|doit|devez|devons|doivent|devra\w*|faut)\b)"},
    {"german",
     "\\b(?:kann|kannst|k(?:\u00F6|oe)nnen|k(?:\u00F6|oe)nnt|darf|d(?:\u00FC|ue)rfen|soll|sollen|"
     "sollte|muss|m(?:\u00FC|ue)ssen|k(?:\u00F6|oe)nnte)\\b"},
    {"portuguese",
     R"(\b(?:pode|podes|podem|posso|poder\w*|deve|deves|devem|dever\w*|precisa\w*|tem que|tens que)\b)"},
    {"italian",
     "\\b(?:pu(?:\u00F2|o)|posso|puoi|possono|potere|potr\\w+|deve|devi|devono|dovere|dovr\\w+|"
     "bisogna)\\b"},
}};

inline constexpr std::string_view PROTECTED_ENTITY_CHANGED = "受保护实体发生变化: ";
inline constexpr std::string_view LOST_PREDICATE = "改写丢掉了句尾谓语，成了残句/体言止め";
inline constexpr std::string_view LOST_MODALITY = "改写丢掉了情态（可以/必须一类的语气改变了意思）";

ProtectedEntities _protected_entities(std::string_view text);
// Empty when every kind is unchanged, else PROTECTED_ENTITY_CHANGED and the
// changed kinds joined by ", ".
std::string _protected_entity_error(std::string_view current, std::string_view candidate);
// As above for url, model and number only: money and percentage notation
// may change between languages while their digits survive as numbers.
std::string _first_pass_entity_error(std::string_view source, std::string_view candidate);

// The modal-word pattern of a language name, empty when none is known.
std::string_view _modality_pattern(std::string_view target_lang);
// lang is already stripped and lower-cased.
bool _ends_with_predicate(std::string_view text, std::string_view lang);
std::string _meaning_regression_error(std::string_view current, std::string_view candidate,
                                      std::string_view target_lang);

// UTF-16 code units: the unit of the shell's character budgets.
std::size_t _text_length(std::string_view text);

bool _unsafe_compression_output(std::string_view text);
bool _unsafe_first_pass_output(std::string_view text);

// The detail a refused local reply carries: nothing for a null, a decoded
// list or map as JSON, anything else as its Python text.
local_providers::UserDetail reply_detail(const ReplyValue& reply);

inline constexpr std::string_view NON_TEXT_TRANSLATION = "本地语言模型返回了非文本翻译。";
inline constexpr std::string_view EMPTY_TRANSLATION = "本地语言模型返回了空翻译。";
inline constexpr std::string_view UNSAFE_CONTROL_CHARACTERS = "本地语言模型响应包含不安全控制字符。";
inline constexpr std::string_view PROTECTED_ENTITY_MODIFIED = "本地语言模型修改了字幕中的受保护实体。";

struct FirstPassOptions {
  bool strict = false;
  std::vector<std::string> secrets;
  bool validate_content = true;
};

// The accepted line (stripped), or the fallback with one log line tagged
// with context; when strict, throws local_providers::LocalProviderError
// ("LOCAL_RESPONSE_INVALID") with the reply as detail instead.
std::string _sanitize_first_pass_output(std::string_view source, const ReplyValue& candidate,
                                        std::optional<std::string_view> fallback,
                                        std::string_view context,
                                        const FirstPassOptions& options = {});

}  // namespace qvn::translation
