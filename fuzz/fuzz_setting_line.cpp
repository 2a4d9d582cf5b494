// SPDX-License-Identifier: GPL-3.0-or-later
// Any line of the settings file: it is split as the format says, its numbers are read exactly as the C library
// reads them, and a value echoed in a message is printable and can be read back.

#include "fuzzcheck.h"
#include "mastertab.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A base-10 integer read digit by digit, as strtol reads it in the "C" locale, if it fits an int.
std::optional<int> integer_by_hand(const std::string &value)
{
    const char *text = value.c_str();
    while (is_c_space(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return std::nullopt;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (magnitude <= 1LL << 32)
            magnitude = magnitude * 10 + (*text - '0');
    }
    const long long number = negative ? -magnitude : magnitude;
    if (number < INT_MIN || number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}

// The program's rule: what strtod reads, unless it reads nothing, overflows or reads not-a-number.
std::optional<double> real_by_strtod(const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || errno == ERANGE || std::isnan(number))
        return std::nullopt;
    return number;
}

int hex_value(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

std::string unescaped(const std::string &escaped)
{
    std::string bytes;
    for (std::size_t index = 0; index < escaped.size(); ++index) {
        if (escaped[index] != '\\') {
            bytes += escaped[index];
            continue;
        }
        const char kind = escaped.at(++index);
        if (kind == 'x') {
            bytes += static_cast<char>(hex_value(escaped.at(index + 1)) * 16 + hex_value(escaped.at(index + 2)));
            index += 2;
        } else {
            bytes += kind == 't' ? '\t' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind;
        }
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);

    const std::optional<SettingLine> setting = read_setting_line(line);
    FUZZ_CHECK(setting.has_value() == (line.size() > 1 && line.compare(0, 2, "//") != 0));
    if (setting) {
        FUZZ_CHECK(setting->key.find('=') == std::string::npos);
        if (line.find('=') == std::string::npos)
            FUZZ_CHECK(setting->key == line && setting->value == line);
        else
            FUZZ_CHECK(setting->key + '=' + setting->value == line);
    }

    FUZZ_CHECK(read_integer(line) == integer_by_hand(line));
    FUZZ_CHECK(read_integer(line + '!') == read_integer(line));
    FUZZ_CHECK(read_real(line) == real_by_strtod(line));
    FUZZ_CHECK(read_real(line + '!') == read_real(line));

    const std::string escaped = escaped_for_terminal(line);
    for (const char c : escaped)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    FUZZ_CHECK(unescaped(escaped) == line);
    return 0;
}
