// A remote-control client for tests: a blocking TCP socket to a loopback port that writes
// lines and reads them back, each read bounded in time; and a bounded wait for a condition.
#pragma once

#include "eventually.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelmar::test_support {

class LineClient {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // Bind the client's end to this address first (none: the system picks).
        std::string from;
        // A small receive buffer makes a client that does not read fall behind quickly.
        int receive_buffer = 0;
    };

    explicit LineClient(std::uint16_t port) : LineClient(port, Options{}) {}
    LineClient(std::uint16_t port, Options o)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (o.receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
        if (!o.from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, o.from.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, o.address.c_str(), &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~LineClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return connected_; }

    void send_raw(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void send_line(const std::string& line) { send_raw(line + "\n"); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // The next line without its LF; nothing at the end of the stream or after `wait`.
    std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            if (ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the server ended the connection within `wait` (lines still buffered are
    // read and dropped).
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            buffer_.clear();
            read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        }
        return ended_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string buffer_;
};

}  // namespace kelmar::test_support
