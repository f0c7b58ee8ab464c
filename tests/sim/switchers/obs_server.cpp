/*
 * Plays an OBS WebSocket server: each accepted connection is upgraded, greeted with op 0, checked
 * when it identifies with op 1, and then has its op 6 requests answered from a small model of
 * scenes. One thread runs the io_context and owns the clients and the model, so the setters post
 * their changes to it and return before these are made. Changes go out as op 5 events to
 * identified clients. Only the record is shared with test threads, under the mutex, and wait_until
 * sleeps on it until a test holds.
 */
#include "obs_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

std::string base64_sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    // A 32-byte digest gives 4 * (34 / 3) = 44 characters. EVP_EncodeBlock also writes a closing
    // zero, which lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
    return out;
}

}  // namespace

struct ObsServer::Impl {
    explicit Impl(ObsServerOptions o) : options(std::move(o)), acceptor(io) {}

    // Pending handlers hold a shared_ptr to the client, so it outlives its removal from the list
    // until the last of them has run.
    struct Client : std::enable_shared_from_this<Client> {
        Client(Impl& im, tcp::socket s) : im(im), ws(std::move(s)), raw(ws.next_layer()) {}
        Impl& im;
        websocket::stream<tcp::socket> ws;
        tcp::socket& raw;
        beast::flat_buffer buffer;
        // The front entry stays here until its write completes, because the write reads straight
        // from its string. Appending to a deque doesn't move existing elements.
        std::deque<std::pair<bool, std::string>> out;  // (text?, bytes)
        bool writing = false;
        bool identified = false;
        // Once false it stays false, and queue() discards whatever it is given.
        bool open = true;

        void queue(bool text, std::string bytes)
        {
            if (!open) return;
            out.emplace_back(text, std::move(bytes));
            // A stream allows one write at a time. If one is under way, its handler picks up this
            // message later.
            if (!writing) write_next();
        }
        void write_next()
        {
            if (out.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            // Text or binary is a setting of the stream, so it has to be set for each message
            // before its write.
            ws.text(out.front().first);
            ws.async_write(asio::buffer(out.front().second), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->out.pop_front();
                // Writing stays true here, but open is now false, so nothing more is queued or
                // sent.
                if (ec) {
                    self->open = false;
                    return;
                }
                self->write_next();
            });
        }
        void read()
        {
            buffer.clear();
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                // A close by the peer arrives here as an error too, and this is where a client
                // leaves the list.
                if (ec) {
                    self->open = false;
                    self->im.drop(self);
                    return;
                }
                self->im.handle(*self, beast::buffers_to_string(self->buffer.data()));
                // After close() no further read is started; the closing handshake does its own
                // reading.
                if (self->open) self->read();
            });
        }
    };

    ObsServerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    // Holds clients from the moment they are accepted, so entries may not have identified yet, or
    // may already be closing.
    std::list<std::shared_ptr<Client>> clients;
    // Keeps the connections open without an answer when upgrade is off; destroying a socket would
    // close it and the peer would notice.
    std::list<tcp::socket> unupgraded;

    // The model (switcher thread only after start).
    std::map<std::string, std::vector<ObsItem>> scenes;
    std::string program = "Scene";
    std::string preview = "Scene";
    bool studio = false;

    mutable std::mutex m;
    mutable std::condition_variable changed;
    ObsServerRecord rec;

    // The callback runs with the lock held, so it must not call note() or record(). Waiters are
    // woken after the lock is released.
    void note(const std::function<void(ObsServerRecord&)>& f)
    {
        {
            std::lock_guard lk(m);
            f(rec);
        }
        changed.notify_all();
    }

    void drop(const std::shared_ptr<Client>& c) { clients.remove(c); }

    void accept()
    {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            // Cancellation ends the loop; after any other error the next accept is still started.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                // Counted before the upgrade, so connections that never become WebSockets are
                // included.
                note([](ObsServerRecord& r) { ++r.connections; });
                if (!options.upgrade) {
                    unupgraded.push_back(std::move(s));
                } else {
                    auto c = std::make_shared<Client>(*this, std::move(s));
                    clients.push_back(c);
                    c->ws.async_accept([this, c](beast::error_code aec) {
                        if (aec) {
                            drop(c);
                            return;
                        }
                        json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
                        // Without a password the greeting has no authentication member, which
                        // tells the client that none is needed.
                        if (options.password) d["authentication"] = {{"challenge", options.challenge}, {"salt", options.salt}};
                        c->queue(true, json{{"op", 0}, {"d", d}}.dump());
                        c->read();
                    });
                }
            }
            accept();
        });
    }

    void close(Client& c, std::string reason)
    {
        // Cleared first, so that nothing is queued behind the close frame.
        c.open = false;
        c.ws.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                         [self = c.shared_from_this()](beast::error_code) {});
    }

    json items_of(const std::string& scene) const
    {
        json list = json::array();
        auto it = scenes.find(scene);
        if (it == scenes.end()) return list;
        // Ids are positions counted from 1, not stored values: two items get 1 and 2, and a list
        // in a new order gets new ids. An unknown scene gives an empty list.
        int id = 1;
        for (const auto& item : it->second)
            list.push_back({{"sceneItemId", id++}, {"sourceName", item.name}, {"sceneItemEnabled", item.enabled},
                            {"isGroup", item.group ? json(true) : json(nullptr)}});
        return list;
    }

    void handle(Client& c, const std::string& text)
    {
        // With exceptions turned off, bad JSON gives a discarded value, and the message is ignored
        // without an answer.
        const json msg = json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) return;
        const int op = msg.value("op", -1);
        const json d = msg.value("d", json::object());
        if (op == 1) {
            std::string error;
            const std::string auth = d.contains("authentication") && d["authentication"].is_string()
                                         ? d["authentication"].get<std::string>()
                                         : "";
            // Recorded before the checks, so refused attempts show up too; a missing or non-string
            // value is recorded as empty.
            note([&auth](ObsServerRecord& r) { r.identify_auth.push_back(auth); });
            // The first failing check names the error, so a wrong password is reported only when
            // both numbers are right. The expected string hashes password and salt, then hashes
            // that base64 text followed by the challenge. With no password set, whatever the
            // client sends is accepted.
            if (d.value("rpcVersion", 0) != 1) error = "rpcVersion";
            else if (d.value("eventSubscriptions", 0) != 1157) error = "eventSubscriptions";
            else if (options.password &&
                     auth != base64_sha256(base64_sha256(*options.password + options.salt) + options.challenge))
                error = "Authentication failed.";
            if (!error.empty()) {
                note([&error](ObsServerRecord& r) { r.identify_errors.push_back(error); });
                close(c, error);
                return;
            }
            c.identified = true;
            note([](ObsServerRecord& r) { ++r.identified; });
            c.queue(true, json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
            return;
        }
        // Requests sent before a successful identify get neither an answer nor an entry in the
        // record.
        if (op != 6 || !c.identified) return;
        const std::string type = d.value("requestType", "");
        const std::string id = d.value("requestId", "");
        note([&](ObsServerRecord& r) {
            r.requests.push_back(type);
            r.request_ids.push_back(id);
        });
        json data = json::object();
        const std::string scene = d.contains("requestData") ? d["requestData"].value("sceneName", "") : "";
        if (type == "GetCurrentProgramScene") data = {{"currentProgramSceneName", program}, {"sceneName", program}};
        else if (type == "GetCurrentPreviewScene") data = {{"currentPreviewSceneName", preview}};
        else if (type == "GetStudioModeEnabled") data = {{"studioModeEnabled", studio}};
        else if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") data = {{"sceneItems", items_of(scene)}};
        json response = {{"requestType", type}, {"requestId", id}, {"requestStatus", {{"result", true}, {"code", 100}}}};
        // A request type not handled above is still answered as a success, only without
        // responseData.
        if (!data.empty()) response["responseData"] = data;
        c.queue(true, json{{"op", 7}, {"d", response}}.dump());
    }

    void event(const std::string& type, json data)
    {
        // Serialised once and queued to each identified client.
        const std::string text = json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 1}, {"eventData", data}}}}.dump();
        for (auto& c : clients)
            if (c->identified) c->queue(true, text);
    }

    template <class F>
    void run(F f)
    {
        // Keeps the model on one thread, which is why it needs no lock. Setters must not touch
        // scenes, program, preview or studio directly.
        asio::post(io, std::move(f));
    }
};

ObsServer::ObsServer(ObsServerOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& im = *impl_;
    // The starting program and preview both name this scene, so it has to exist, though empty.
    im.scenes["Scene"] = {};
    tcp::endpoint ep(asio::ip::make_address(im.options.address), im.options.port);
    im.acceptor.open(ep.protocol());
    // Lets a test bind a fixed port again while connections of an earlier server are still timing
    // out.
    im.acceptor.set_option(tcp::acceptor::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    // Queued before the thread starts, as run() returns at once when there is no work.
    im.accept();
    im.thread = std::thread([&im] { im.io.run(); });
}

ObsServer::~ObsServer()
{
    // The thread and its handlers use Impl, so it must be joined before impl_ goes away.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ObsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void ObsServer::set_scene(const std::string& name, std::vector<ObsItem> items)
{
    // Replaces the whole item list and sends no event; clients see the new items when they next
    // ask.
    impl_->run([im = impl_.get(), name, items = std::move(items)]() mutable { im->scenes[name] = std::move(items); });
}

void ObsServer::set_program(const std::string& scene)
{
    impl_->run([im = impl_.get(), scene] {
        im->program = scene;
        im->event("CurrentProgramSceneChanged", {{"sceneName", scene}});
    });
}

void ObsServer::set_preview(const std::string& scene)
{
    impl_->run([im = impl_.get(), scene] {
        im->preview = scene;
        // The preview is stored even with studio mode off, and GetCurrentPreviewScene reports it,
        // but the event is sent only while the mode is on.
        if (im->studio) im->event("CurrentPreviewSceneChanged", {{"sceneName", scene}});
    });
}

void ObsServer::set_studio_mode(bool on)
{
    impl_->run([im = impl_.get(), on] {
        im->studio = on;
        im->event("StudioModeStateChanged", {{"studioModeEnabled", on}});
    });
}

void ObsServer::set_item_enabled(const std::string& scene, const std::string& item, bool on)
{
    impl_->run([im = impl_.get(), scene, item, on] {
        // Items are matched by name, so duplicates all change. A scene that is not known yet is
        // created empty.
        for (auto& i : im->scenes[scene])
            if (i.name == item) i.enabled = on;
        im->event("SceneItemEnableStateChanged", {{"sceneName", scene}, {"sceneItemId", 1}, {"sceneItemEnabled", on}});
    });
}

void ObsServer::send_text(std::string text)
{
    impl_->run([im = impl_.get(), text] {
        // Unlike event(), this doesn't ask whether a client has identified.
        for (auto& c : im->clients) c->queue(true, text);
    });
}

void ObsServer::send_binary(std::string bytes)
{
    impl_->run([im = impl_.get(), bytes] {
        for (auto& c : im->clients) c->queue(false, bytes);
    });
}

void ObsServer::close_clients(std::string reason)
{
    impl_->run([im = impl_.get(), reason] {
        // Closing doesn't change the list; clients are removed later by their read handlers, so
        // the loop's iterators stay valid.
        for (auto& c : im->clients) im->close(*c, reason);
    });
}

ObsServerRecord ObsServer::record() const
{
    std::lock_guard lk(impl_->m);
    return impl_->rec;
}

bool ObsServer::wait_until(const std::function<bool(const ObsServerRecord&)>& test, std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->m);
    // The test runs under the lock and must not call record(). It is tried at once, so a condition
    // already met returns without waiting.
    return impl_->changed.wait_for(lk, timeout, [&] { return test(impl_->rec); });
}

}  // namespace kelmar::sim
