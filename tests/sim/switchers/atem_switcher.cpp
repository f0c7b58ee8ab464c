/*
 * Plays the switcher's end of a UDP tally exchange with one client at a time. A datagram with the
 * hello flag makes its sender the client; after that the hello itself, a repeating timer and each
 * bus change send a packet built from the program and preview maps. One thread runs the io_context
 * and does the sending and receiving, and public methods that send something post their work to
 * it. The mutex covers what test threads share with that thread: options, buses, client and
 * record.
 */
#include "atem_switcher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t v)
{
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> atem_command(const char (&name)[5], const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out;
    // The size counts the 8 header bytes as well, so a 4-byte body gives 12. Copying up to name +
    // 4 leaves out the literal's closing zero.
    put16(out, body.size() + 8);
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), name, name + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> atem_packet(std::uint8_t flags, std::uint16_t session, std::uint16_t packet_id,
                                      const std::vector<std::uint8_t>& commands, std::optional<std::size_t> length_field)
{
    // The length has 11 bits, and its top three share the first byte with the flags, so flags must
    // keep to the upper five. Flags 0x08 with 60 bytes start the packet with 08 3C.
    const std::size_t length = length_field.value_or(12 + commands.size());
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(flags | ((length >> 8) & 0x07)));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    put16(out, session);
    out.insert(out.end(), 6, 0);
    put16(out, packet_id);
    out.insert(out.end(), commands.begin(), commands.end());
    return out;
}

struct AtemSwitcher::Impl {
    explicit Impl(AtemSwitcherOptions o) : options(std::move(o)), sock(io), timer(io) {}

    AtemSwitcherOptions options;
    asio::io_context io;
    udp::socket sock;
    asio::steady_timer timer;
    std::thread thread;

    // Not recursive: code that holds it must not call send() or send_tally(), which lock it
    // themselves.
    mutable std::mutex m;
    mutable std::condition_variable changed;
    AtemSwitcherRecord rec;
    std::map<std::uint8_t, std::uint16_t> program{{0, 1}, {1, 3}};
    std::map<std::uint8_t, std::uint16_t> preview{{0, 2}, {1, 4}};
    std::optional<udp::endpoint> client;
    std::uint16_t session = 0x8001;
    std::uint16_t next_packet = 1;

    std::array<std::uint8_t, 4096> buf{};
    udp::endpoint from;

    // Called on the switcher's thread with the lock held.
    std::vector<std::uint8_t> tally_packet_locked()
    {
        // The starting buses give four commands of 12 bytes each after the 12-byte header, 60
        // bytes in all.
        std::vector<std::uint8_t> commands;
        for (const auto& [me, source] : program) {
            auto c = atem_command("PrgI", {me, 0, static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source)});
            commands.insert(commands.end(), c.begin(), c.end());
        }
        for (const auto& [me, source] : preview) {
            auto c = atem_command("PrvI", {me, 0, static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source)});
            commands.insert(commands.end(), c.begin(), c.end());
        }
        if (options.send_index_tally) {
            std::vector<std::uint8_t> body;
            put16(body, options.index_sources);
            for (std::uint16_t i = 1; i <= options.index_sources; ++i) {
                // A source on both buses gets 0x03. With the starting buses, sources 1 to 4 give
                // 01 02 01 02 and the rest 0.
                std::uint8_t bits = 0;
                for (const auto& [me, s] : preview)
                    if (s == i) bits |= 0x02;
                for (const auto& [me, s] : program)
                    if (s == i) bits |= 0x01;
                body.push_back(bits);
            }
            auto c = atem_command("TlIn", body);
            commands.insert(commands.end(), c.begin(), c.end());
        }
        // Every tally takes a fresh packet id, from 1 upwards and wrapping to 0 after 65535, so a
        // recorded acknowledgement can be matched to its packet.
        return atem_packet(0x08, session, next_packet++, commands);
    }

    void send(std::vector<std::uint8_t> datagram)
    {
        std::optional<udp::endpoint> to;
        {
            std::lock_guard lk(m);
            to = client;
        }
        if (!to) return;
        // The send finishes after this method has returned, so the handler holds the bytes until
        // then.
        auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
        sock.async_send_to(asio::buffer(*shared), *to, [shared](boost::system::error_code, std::size_t) {});
    }

    void send_tally()
    {
        std::vector<std::uint8_t> p;
        {
            // The packet is built and counted under one lock, which is released before send()
            // takes it again. A waiter can see the new count before the datagram has left.
            std::lock_guard lk(m);
            if (!client || options.silent) return;
            p = tally_packet_locked();
            ++rec.tally_packets_sent;
        }
        changed.notify_all();
        send(std::move(p));
    }

    void tick()
    {
        std::chrono::milliseconds interval;
        {
            std::lock_guard lk(m);
            // Read anew each round, so a changed interval counts from the next wait; the wait
            // already running keeps its old length.
            interval = options.interval;
        }
        timer.expires_after(interval);
        timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            send_tally();
            tick();
        });
    }

    void receive()
    {
        // Only one receive is pending at a time, which lets buf and from be shared: handle() is
        // done with them before the next receive starts. Errors other than cancellation don't end
        // the loop.
        sock.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) handle(n);
            receive();
        });
    }

    void handle(std::size_t n)
    {
        bool answer = false;
        {
            std::lock_guard lk(m);
            if (options.silent) return;
            // The length check comes first because buf still holds bytes of earlier datagrams
            // beyond n.
            if (n >= 12 && (buf[0] & 0x10)) {
                ++rec.hellos;
                rec.hello_session_ids.push_back(static_cast<std::uint16_t>((buf[2] << 8) | buf[3]));
                answer = options.answer_hello;
                // A switcher that ignores the hello sends nothing at all.
                if (answer) client = from;
                // Changes before the reply is built, so the first client is given 0x8002. A hello
                // that is ignored uses up a number too.
                ++session;
            } else if (n == 12 && buf[0] == 0x80) {
                rec.acked_packet_ids.push_back(static_cast<std::uint16_t>((buf[4] << 8) | buf[5]));
            } else {
                ++rec.other_datagrams;
            }
        }
        changed.notify_all();
        if (!answer) return;
        // The reply is 20 bytes, hence 0x14 in the length byte. Session is read without the lock
        // because only this thread changes it.
        std::vector<std::uint8_t> reply(20, 0);
        reply[0] = 0x10;
        reply[1] = 0x14;
        reply[2] = static_cast<std::uint8_t>(session >> 8);
        reply[3] = static_cast<std::uint8_t>(session);
        reply[12] = 0x02;
        send(std::move(reply));
        send_tally();
    }
};

AtemSwitcher::AtemSwitcher(AtemSwitcherOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& im = *impl_;
    udp::endpoint ep(asio::ip::make_address(im.options.address), im.options.port);
    im.sock.open(ep.protocol());
    im.sock.bind(ep);
    // The receive and the timer are queued before the thread starts; with no work pending, run()
    // would return at once.
    im.receive();
    im.tick();
    im.thread = std::thread([&im] { im.io.run(); });
}

AtemSwitcher::~AtemSwitcher()
{
    // The thread uses Impl by reference, so it must have ended before impl_ is released.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the bound socket, so that port zero in the options yields the port really chosen.
std::uint16_t AtemSwitcher::port() const { return impl_->sock.local_endpoint().port(); }

void AtemSwitcher::configure(const std::function<void(AtemSwitcherOptions&)>& change)
{
    // The callback runs with the lock held and must not call methods that lock it, such as
    // record(). A new address or port has no effect, since the socket is bound once in the
    // constructor.
    std::lock_guard lk(impl_->m);
    change(impl_->options);
}

void AtemSwitcher::set_program(std::uint8_t me, std::uint16_t source)
{
    {
        std::lock_guard lk(impl_->m);
        // An M/E number not yet in the map is added and appears in later tallies. Two quick
        // changes may both be posted before either is sent, and then both packets carry the newer
        // state.
        impl_->program[me] = source;
    }
    asio::post(impl_->io, [im = impl_.get()] { im->send_tally(); });
}

void AtemSwitcher::set_preview(std::uint8_t me, std::uint16_t source)
{
    {
        std::lock_guard lk(impl_->m);
        impl_->preview[me] = source;
    }
    asio::post(impl_->io, [im = impl_.get()] { im->send_tally(); });
}

void AtemSwitcher::send_raw(std::vector<std::uint8_t> datagram)
{
    asio::post(impl_->io, [im = impl_.get(), d = std::move(datagram)]() mutable { im->send(std::move(d)); });
}

AtemSwitcherRecord AtemSwitcher::record() const
{
    std::lock_guard lk(impl_->m);
    return impl_->rec;
}

bool AtemSwitcher::wait_until(const std::function<bool(const AtemSwitcherRecord&)>& test,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->m);
    // The test runs under the lock, first at once and then after each notification, so it must not
    // call back into the switcher's locking methods. On timeout the result is that of a last test.
    return impl_->changed.wait_for(lk, timeout, [&] { return test(impl_->rec); });
}

}  // namespace kelmar::sim
