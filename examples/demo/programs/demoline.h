// SPDX-License-Identifier: GPL-3.0-or-later
// What the demo master and slave share: the lines they speak over TCP, the end signals, and the address of
// the master.
//
// A slave sends, one line each:   hello MACHINE INDEX RUN_ID
//                                 beat BEST_SCORE               (every second)
//                                 bye REASON                    (stopped, time-limit)
#ifndef DEMOLINE_H
#define DEMOLINE_H

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr const char *defaultPort = "47470";
constexpr std::size_t longestLine = 512;

// Set by SIGTERM and SIGINT, which end both programs cleanly.
inline volatile std::sig_atomic_t endRequested = 0;

inline void request_end(int /*signal*/)
{
    endRequested = 1;
}

// SIGTERM and SIGINT interrupt a blocking call (no SA_RESTART), so that the program sees them at once.
inline void end_on_signals()
{
    struct sigaction action = {};
    action.sa_handler = request_end;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a vanished peer shows as a failed write
}

inline std::string environment(const char *name, const char *fallback = "")
{
    const char *value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): read before any thread
    return value == nullptr ? fallback : value;
}

// A whole number from the environment; 0 when it is not set or not one.
inline long environment_number(const char *name)
{
    const std::string text = environment(name);
    char *end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() || *end != '\0' ? 0 : number;
}

// The port from "--port N" on the command line, or the default.
inline std::string port_argument(int argc, char **argv)
{
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::strcmp(argv[index], "--port") == 0)
            return argv[index + 1];
    }
    return defaultPort;
}

// Text from the network as it may be printed: bytes that are not printable ASCII become '?'.
inline std::string printable(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7e; }, '?');
    return text;
}

// The addresses of the host and port, for a TCP stream; null when they cannot be resolved.
inline addrinfo *resolve(const std::string &host, const std::string &port, bool passive)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0)
        return nullptr;
    return found;
}

#endif // DEMOLINE_H
