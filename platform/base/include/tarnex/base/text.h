#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers. Blank tests and trimming use the Unicode White_Space set, never the
// C locale: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
namespace tarnex_base::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_unicode_whitespace(char32_t c);

// Decodes the code point that starts at `pos` and advances `pos` past it. A malformed or
// truncated sequence (overlong forms, surrogates and values above U+10FFFF included) yields
// U+FFFD and advances by one byte. `pos` must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when it is malformed
// or truncated.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The number of bytes at the end of `text` (0 to 3) that start a well-formed character but stop
// before it is complete, as a block boundary of a larger stream can. Readers of a stream hold
// them back until the next block: validating or repairing the text without them and then those
// bytes together with what follows gives what the whole text gives.
std::size_t utf8_incomplete_suffix(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by one U+FFFD, the Unicode
// recommended practice: a truncated character is one replacement whatever its length so far, a
// stray continuation byte or a byte that never appears in UTF-8 is one each, and an overlong
// form or surrogate breaks at its first byte outside the allowed range.
std::string repair_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// Whitespace removed from both ends; the view points into `text`.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// The ASCII blanks: space, tab, line feed, carriage return, vertical tab and form feed.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n\v\f";

// The bytes of `blanks` removed from both ends; the view points into `text`. For protocol text
// whose blanks are ASCII by definition, where the Unicode set would be wrong.
std::string_view trim_ascii(std::string_view text, std::string_view blanks);

// trim_ascii with kAsciiBlanks.
std::string_view trim_ascii_blanks(std::string_view text);

// ASCII case-insensitive equality: only A-Z and a-z fold onto each other, every other byte
// (UTF-8 included) must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with A-Z lowered; every other byte kept.
std::string lower_ascii(std::string_view text);

// True when the text is empty or holds only Unicode White_Space.
bool is_blank(std::string_view text);

// What becomes of a "\r" that ends a last line without a "\n": kept for text shown as it was
// written (log lines), dropped for documents and stored values whose lines are read as records.
enum class FinalCarriageReturn { Kept, Dropped };

// Lines ending at "\n", with one "\r" before the "\n" dropped; a last line without an end
// counts, and a final "\n" makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text,
                                          FinalCarriageReturn final_cr = FinalCarriageReturn::Kept);

// True when the text holds a NUL byte, which no C interface (path, argv, environment) can carry.
bool contains_nul(std::string_view text);

}  // namespace tarnex_base::text
