// SPDX-License-Identifier: GPL-3.0-or-later
// The demo experiment's master: listens at GA_MASTER_HOST on a TCP port (--port, default 47470), prints a
// line for every slave that reports in, ends or goes silent, and ends itself, with a summary, when the run is
// stopped (SIGTERM or SIGINT).
//   demo-master [--port N]

#include "demoline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The demo slave sends a beat about once a second, so several in a row must fail to arrive before
// it is reported as silent.
constexpr auto silenceLimit = std::chrono::seconds(5);

// One connected slave, as far as its lines have told.
struct Slave
{
    std::string name = "an unnamed slave"; // "slave 2 of pc01" once it said hello
    std::string pending; // bytes of a line not yet ended
    Clock::time_point lastHeard = Clock::now();
    bool saidHello = false;
    bool saidBye = false;
    // Set when a silence is printed, so that it is printed once; the next bytes from the slave
    // clear it, and a later silence is reported anew.
    bool silent = false;
};

// Returns a listening socket, which the caller must close, or -1 once the reason is printed. The
// addresses that resolve gives are tried in turn, and the first that can be bound and listened on
// is taken.
int listen_at(const std::string &host, const std::string &port)
{
    addrinfo *addresses = resolve(host, port, true);
    if (addresses == nullptr) {
        std::cout << "master: cannot resolve the host address " << printable(host) << std::endl;
        return -1;
    }
    int listener = -1;
    for (const addrinfo *address = addresses; address != nullptr && listener < 0; address = address->ai_next) {
        listener = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        const int yes = 1;
        // SO_REUSEADDR has to be set before bind: it lets a restarted master take the port while
        // old connections to it still linger in the kernel.
        if (listener >= 0
            && (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0
                || bind(listener, address->ai_addr, address->ai_addrlen) != 0 || listen(listener, 64) != 0)) {
            // Back to -1, or the loop would end here and hand out a closed descriptor.
            close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(addresses);
    if (listener < 0)
        std::cout << "master: cannot listen at " << printable(host) << " port " << port << ": "
                  << std::error_code(errno, std::generic_category()).message() << std::endl;
    return listener;
}

// Keeps one Slave for each open connection, keyed by its descriptor, and the run's totals, which
// outlive the connections.
class Master
{
public:
    Master(std::string runId, int expected)
        : m_runId(std::move(runId))
        , m_expected(expected)
    { }

    // The new slave stays unnamed and uncounted until its hello; a failed accept leaves the map as
    // it was.
    void accept_from(int listener)
    {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            m_slaves[connection] = Slave {};
    }

    // Reads what the slave sent; false when it has gone.
    bool read_from(int connection)
    {
        char buffer[4096];
        // One read for each time poll reports the connection; bytes beyond the buffer stay in the
        // socket, and the next poll reports them.
        const ssize_t count = read(connection, buffer, sizeof buffer);
        Slave &slave = m_slaves[connection];
        // Zero is the end of the stream and a negative count an error; both end the slave here,
        // before the count is cast to an unsigned size.
        if (count <= 0) {
            if (!slave.saidBye)
                std::cout << "master: " << slave.name << " disconnected without a word" << std::endl;
            close(connection);
            // The erase ends the life of what slave refers to, so the message comes first. The
            // entry must go with the descriptor, whose number a later connection may get.
            m_slaves.erase(connection);
            return false;
        }
        slave.lastHeard = Clock::now();
        slave.silent = false;
        slave.pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end = 0;
        // TCP keeps no line borders: a read of "beat 4" waits in pending, and "1" with a line feed
        // in the next read completes "beat 41". One read can also hold several lines.
        while ((end = slave.pending.find('\n')) != std::string::npos) {
            handle_line(slave, slave.pending.substr(0, end));
            slave.pending.erase(0, end + 1);
        }
        // Checked after the whole lines are taken out, so that only an unfinished one counts
        // towards the limit.
        if (slave.pending.size() > longestLine)
            slave.pending.clear(); // no line is that long: drop it
        return true;
    }

    void report_silent_slaves()
    {
        for (auto &[connection, slave] : m_slaves) {
            // A connection that has not said hello, or has said bye, is not reported however long
            // it is quiet.
            if (slave.saidHello && !slave.saidBye && !slave.silent && Clock::now() - slave.lastHeard > silenceLimit) {
                slave.silent = true;
                std::cout << "master: " << slave.name << " went silent" << std::endl;
            }
        }
    }

    // What poll() is to watch: the listener, then every slave's connection.
    std::vector<pollfd> watched(int listener) const
    {
        std::vector<pollfd> found { { listener, POLLIN, 0 } };
        std::transform(m_slaves.cbegin(), m_slaves.cend(), std::back_inserter(found), [](const auto &entry) {
            return pollfd { entry.first, POLLIN, 0 };
        });
        return found;
    }

    // The best score is still -1 when no beat carried a higher number, and is then left out; a
    // best score of 0 is printed.
    void summary() const
    {
        std::cout << "master: run " << m_runId << " stopped: " << m_heardFrom << " slaves reported in";
        if (m_bestScore >= 0)
            std::cout << ", best score " << m_bestScore;
        std::cout << std::endl;
    }

private:
    // Takes a line without its line feed and acts on its first word. A second hello on the same
    // connection and an unknown word change nothing.
    void handle_line(Slave &slave, const std::string &line)
    {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "hello" && !slave.saidHello) {
            // The order is machine, index, run: "hello pc01 2 r7" makes "slave 2 of pc01".
            std::string machine, index, runId;
            words >> machine >> index >> runId;
            slave.saidHello = true;
            slave.name = "slave " + printable(index) + " of " + printable(machine);
            ++m_heardFrom;
            std::cout << "master: " << slave.name << " reported in (run " << printable(runId) << "; " << m_heardFrom;
            if (m_expected > 0)
                std::cout << " of " << m_expected;
            std::cout << ")" << std::endl;
        } else if (kind == "beat") {
            long score = -1;
            // The extraction is tested first, so a beat without a readable number leaves the best
            // score alone.
            if (words >> score && score > m_bestScore)
                m_bestScore = score;
        } else if (kind == "bye") {
            std::string reason;
            // Skips the blanks after "bye" and takes the rest of the line, so a reason may have
            // several words.
            std::getline(words >> std::ws, reason);
            slave.saidBye = true;
            std::cout << "master: " << slave.name << " ended (" << printable(reason) << ")" << std::endl;
        }
    }

    std::string m_runId;
    int m_expected;
    std::map<int, Slave> m_slaves;
    // Counts hellos, and does not go down when a slave leaves.
    int m_heardFrom = 0;
    long m_bestScore = -1;
};

// The number of slaves the run starts: SLAVES on each machine of GA_MACHINES, one a line.
int expected_slaves()
{
    const std::string machines = environment("GA_MACHINES");
    int machineCount = 0;
    std::istringstream lines(machines);
    for (std::string line; std::getline(lines, line);)
        machineCount += line.empty() ? 0 : 1;
    // Two machine lines and GA_SLAVES at 3 give 6. With 0, the hello message leaves out the "of"
    // part.
    return machineCount * static_cast<int>(environment_number("GA_SLAVES"));
}

} // namespace

int main(int argc, char **argv)
{
    end_on_signals();
    const std::string host = environment("GA_MASTER_HOST");
    const std::string port = port_argument(argc, argv);
    const int listener = listen_at(host, port);
    if (listener < 0)
        return 1;
    Master master(environment("GA_RUN_ID", "(no run id)"), expected_slaves());
    std::cout << "master: listening at " << printable(host) << " port " << port << " for run "
              << printable(environment("GA_RUN_ID", "(no run id)")) << std::endl;

    while (endRequested == 0) {
        // A copy made anew each round, so accept_from and read_from can change the map while the
        // loop below walks the list.
        std::vector<pollfd> watched = master.watched(listener);
        // Waits a second at most, so that silence is noticed even when nobody sends, and a
        // requested end soon after it is set.
        const int ready = poll(watched.data(), watched.size(), 1000);
        // A signal interrupts poll with EINTR. The revents are then still the zeros set by
        // watched(), so the round handles no connection and the loop condition decides.
        if (ready < 0 && errno != EINTR)
            break;
        for (const pollfd &entry : watched) {
            // poll reports POLLHUP and POLLERR though only POLLIN was asked for; the read that
            // follows finds the end or the error and drops the slave.
            if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            if (entry.fd == listener)
                master.accept_from(listener);
            else
                master.read_from(entry.fd);
        }
        master.report_silent_slaves();
    }
    master.summary();
    close(listener);
    return 0;
}
