/*
 * Reads seconds, bounded numbers, hex bytes and blank-separated words out of text. The functions
 * share no state. The three parsers accept a text only as a whole and report failure by returning
 * false without a message, so the caller words the error, as main does for --seconds.
 */
#include "sim/parse.h"

#include <cctype>

namespace sim {

bool parse_seconds(const std::string &text, vchip::Time &out)
{
    constexpr uint64_t MAX_SECONDS = 1000000;
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so a long row of digits is refused before whole can overflow.
        if (whole > MAX_SECONDS)
            return false;
        digits = true;
        i++;
    }
    uint64_t frac = 0, scale = vchip::SEC;
    if (i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Each digit is worth a tenth of the one before: "0.25" adds 2 * SEC/10 and 5 *
            // SEC/100. Once scale is down to one unit, a further digit is refused, not rounded.
            if (scale == 1)
                return false;
            scale /= 10;
            frac += static_cast<uint64_t>(text[i] - '0') * scale;
            digits = true;
            i++;
        }
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (!digits || i != text.size())
        return false;
    out = whole * vchip::SEC + frac;
    return out > 0;
}

bool parse_number(const std::string &text, uint64_t max, uint64_t &out)
{
    if (text.empty())
        return false;
    uint64_t base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < text.size(); i++) {
        int c = std::tolower(static_cast<unsigned char>(text[i]));
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint64_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<uint64_t>(c - 'a' + 10);
        else
            return false;
        // Tests v * base + d <= max without computing it, so nothing overflows. With max 255 and v
        // 25, the digit 5 gives (255 - 5) / 10 = 25 and passes; 6 gives 24 and fails.
        if (d > max || v > (max - d) / base)
            return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out)
{
    out.clear();
    if (text.size() % 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    };
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // The bytes before the bad pair stay in out.
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::vector<std::string> split_words(const std::string &line)
{
    // isspace's set in the C locale, which the simulator never leaves, without a library call per character
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // Counts the word starts first, so that words is allocated once.
    size_t count = 0, n = line.size();
    for (size_t j = 0; j < n; j++)
        count += !space(line[j]) && (j == 0 || space(line[j - 1]));
    std::vector<std::string> words;
    words.reserve(count);
    size_t i = 0;
    while (i < n) {
        while (i < n && space(line[i]))
            i++;
        size_t start = i;
        while (i < n && !space(line[i]))
            i++;
        if (i > start)
            words.emplace_back(line, start, i - start);
    }
    return words;
}

} // namespace sim
