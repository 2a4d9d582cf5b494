// SPDX-License-Identifier: GPL-3.0-or-later
// The demo experiment's slave: connects to the master at GA_MASTER_HOST (--port, default 47470), retrying
// while it is not up yet, says which machine and index it is, then scores random agents (toy work: the
// number of ones in a random 64-bit genome) and sends its best score every second. It ends cleanly on
// SIGTERM or SIGINT and at its time limit (GA_SLAVE_MINUTES, 0: none), saying so to the master.
//   demo-slave [--port N]

#include "demoline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const std::string &host, const std::string &port)
{
    addrinfo *addresses = resolve(host, port, false);
    int connection = -1;
    for (const addrinfo *address = addresses; address != nullptr && connection < 0; address = address->ai_next) {
        connection = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (connection >= 0 && connect(connection, address->ai_addr, address->ai_addrlen) != 0) {
            close(connection);
            connection = -1;
        }
    }
    if (addresses != nullptr)
        freeaddrinfo(addresses);
    return connection;
}

bool send_line(int connection, const std::string &line)
{
    const std::string bytes = line + '\n';
    return send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sleeps for about the given time, or less when an end is requested.
void pause_for(std::chrono::milliseconds duration)
{
    const auto until = Clock::now() + duration;
    while (endRequested == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

int main(int argc, char **argv)
{
    end_on_signals();
    const std::string host = environment("GA_MASTER_HOST");
    const std::string port = port_argument(argc, argv);
    const std::string machine = environment("GA_MACHINE", "unknown");
    const std::string index = environment("GA_SLAVE_INDEX", "0");
    const long minutes = environment_number("GA_SLAVE_MINUTES");
    const auto started = Clock::now();
    const auto timeIsUp = [&] { return minutes > 0 && Clock::now() - started >= std::chrono::minutes(minutes); };

    int connection = -1;
    for (bool said = false; connection < 0 && endRequested == 0 && !timeIsUp(); said = true) {
        connection = connect_to(host, port);
        if (connection < 0) {
            if (!said)
                std::cout << "slave: the master at " << printable(host) << " port " << port
                          << " is not up yet; retrying" << std::endl;
            pause_for(std::chrono::seconds(1));
        }
    }
    if (connection < 0)
        return endRequested != 0 ? 0 : 1;
    std::cout << "slave " << index << " of " << machine << ": connected to the master" << std::endl;
    send_line(connection, "hello " + machine + ' ' + index + ' ' + environment("GA_RUN_ID", "-"));

    std::mt19937_64 random(std::random_device {}());
    std::size_t best = 0;
    std::string reason = "stopped";
    while (endRequested == 0) {
        if (timeIsUp()) {
            reason = "time-limit";
            break;
        }
        for (int agent = 0; agent < 1000; ++agent)
            best = std::max(best, std::bitset<64>(random()).count());
        if (!send_line(connection, "beat " + std::to_string(best))) {
            std::cout << "slave " << index << " of " << machine << ": the master has gone" << std::endl;
            close(connection);
            return 1;
        }
        pause_for(std::chrono::seconds(1));
    }
    send_line(connection, "bye " + reason);
    std::cout << "slave " << index << " of " << machine << ": ended (" << reason << "), best score " << best
              << std::endl;
    close(connection);
    return 0;
}
