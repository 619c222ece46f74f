// Messages between processes of one user: WM_COPYDATA to a window of another process.
//
// Each published window listens on a Unix socket "<class>.window" (class in lower case) in
// the runtime folder. FindWindowA connects to it; SendMessageA writes one request there and
// waits for the reply carrying the window procedure's result. The receiver serves its
// sockets only from inside its own message retrieval, never blocks on a peer (non-blocking
// sockets, a buffer per connection, a bounded number of connections, a deadline for an
// incomplete request) and accepts only peers of its own user.
//
// Wire format, little-endian as the machine (both ends run on the same host):
//   request: u32 magic, u16 version, u16 kind (1), u32 message, u32 cbData, u64 wParam,
//            u64 dwData, then cbData bytes of data (at most MAX_DATA)
//   reply:   u32 magic, u16 version, u16 kind (2), i64 result
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t MAGIC = 0x4F48475Au;  // "ZGHO"
constexpr uint16_t VERSION = 1;
constexpr uint16_t KIND_REQUEST = 1;
constexpr uint16_t KIND_REPLY = 2;
constexpr size_t REQUEST_HEADER = 32;
constexpr size_t REPLY_SIZE = 16;
constexpr uint32_t MAX_DATA = 64 * 1024;
constexpr size_t MAX_CONNECTIONS = 16;
constexpr size_t MAX_PENDING_REPLIES = 64 * 1024;  // a peer that does not read its replies is dropped
constexpr int64_t IDLE_LIMIT_MS = 60 * 1000;       // a connection sending nothing is closed after this
// How long a sender waits for the receiver: a window serves its messages between the rows of
// its longest work, so one that has not answered by then is stuck (a box of the window system
// open, or its failure report), and the person is told at once rather than after half a minute.
constexpr int SENDER_WAIT_MS = 5 * 1000;

int64_t incomplete_limit_ms = 5000;  // a request must be complete this long after its first byte

struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;    // bytes of requests not yet delivered
    std::vector<uint8_t> out;   // replies not yet written
    int64_t request_since = 0;  // when the first byte of the waiting request arrived
    int64_t active_at = 0;      // last time anything arrived
};

struct Listener {
    HWND window = nullptr;
    int fd = -1;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;    // the process that bound it; a forked child never removes the name
    bool dead = false;  // unpublished while a message was being delivered
    std::vector<Connection> connections;
};

std::vector<Listener*> listeners;
std::vector<std::unique_ptr<HWND__>> remotes;  // stand-ins for windows of other processes
bool servicing = false;

int64_t now_ms() { return (int64_t)platform_now_ms(); }

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The socket path for a class, or empty text when the class name cannot name a file safely
// or the runtime folder is refused.
std::string socket_path(const char* class_name) {
    size_t length = class_name ? strlen(class_name) : 0;
    if (length == 0 || length > 64 || class_name[0] == '.') {
        platform_set_error(EINVAL);
        return std::string();
    }
    std::string name;
    for (size_t i = 0; i < length; ++i) {
        char c = class_name[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        else if (!plain) {
            platform_set_error(EINVAL);
            return std::string();
        }
        name += c;
    }
    std::string dir = platform_runtime_dir();
    if (dir.empty()) return std::string();
    std::string path = dir + "/" + name + ".window";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        platform_set_error(ENAMETOOLONG);
        return std::string();
    }
    return path;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

uid_t peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return (uid_t)-1;
    return credentials.uid;
}

void close_listener(Listener* l) {
    for (Connection& c : l->connections)
        if (c.fd >= 0) close(c.fd);
    l->connections.clear();
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    // Remove the name only while it is still ours: a later instance may have bound it anew.
    struct stat info;
    if (l->owner == getpid() && lstat(l->path.c_str(), &info) == 0 && info.st_dev == l->device &&
        info.st_ino == l->inode)
        unlink(l->path.c_str());
}

// Writes what it can without waiting; false when the peer is gone.
bool flush(Connection& c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
}

LRESULT deliver(Listener* l, const HandoffRequest& request) {
    // The data lives only during the message; a zero after it guards careless readers.
    std::vector<uint8_t> data(request.data, request.data + request.size);
    data.push_back(0);
    COPYDATASTRUCT copy{};
    copy.dwData = (ULONG_PTR)request.id;
    copy.cbData = request.size;
    copy.lpData = request.size ? data.data() : nullptr;
    if (!IsWindow(l->window)) return 0;
    return SendMessageA(l->window, WM_COPYDATA, (WPARAM)request.wparam, (LPARAM)&copy);
}

// Reads, delivers and answers; false when the connection is to be closed.
bool serve(Listener* l, Connection& c, int64_t now, bool& delivered) {
    if (!flush(c)) return false;
    bool ended = false;
    uint8_t chunk[16384];
    while (c.in.size() < REQUEST_HEADER + MAX_DATA) {
        ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            if (c.in.empty()) c.request_since = now;
            c.in.insert(c.in.end(), chunk, chunk + n);
            c.active_at = now;
            continue;
        }
        if (n == 0) ended = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
    }
    size_t at = 0;
    // A sender that has closed its end before its request was delivered gave up waiting and
    // told its user that the request was not taken: it is not acted on now.
    if (ended) c.in.clear();
    while (!l->dead) {
        HandoffRequest request;
        HandoffParse parsed = handoff_parse_request(c.in.data() + at, c.in.size() - at, &request);
        if (parsed == HandoffParse::INVALID) return false;  // not ours, or too big: nothing of it is delivered
        if (parsed == HandoffParse::INCOMPLETE) break;
        LRESULT result = deliver(l, request);
        delivered = true;
        at += request.length;
        uint8_t reply[REPLY_SIZE];
        put32(reply, MAGIC);
        put16(reply + 4, VERSION);
        put16(reply + 6, KIND_REPLY);
        put64(reply + 8, (uint64_t)(int64_t)result);
        c.out.insert(c.out.end(), reply, reply + REPLY_SIZE);
        c.request_since = now;
    }
    c.in.erase(c.in.begin(), c.in.begin() + (long)at);
    if (!flush(c) || c.out.size() > MAX_PENDING_REPLIES) return false;
    if (ended) return false;  // the peer sent all it will; a partial request is dropped
    if (!c.in.empty() && now - c.request_since > incomplete_limit_ms) return false;
    if (c.in.empty() && c.out.empty() && now - c.active_at > IDLE_LIMIT_MS) return false;
    return true;
}

bool backlog_waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void accept_peers(Listener* l, int64_t now) {
    for (;;) {
        if (l->connections.size() >= MAX_CONNECTIONS) {
            // Full: a newcomer takes the place of the longest silent connection, if one waits.
            if (!backlog_waiting(l->fd)) return;
            size_t oldest = l->connections.size();
            for (size_t i = 0; i < l->connections.size(); ++i) {
                const Connection& c = l->connections[i];
                if (!c.in.empty() || !c.out.empty()) continue;
                if (oldest == l->connections.size() || c.active_at < l->connections[oldest].active_at) oldest = i;
            }
            if (oldest == l->connections.size()) return;
            close(l->connections[oldest].fd);
            l->connections.erase(l->connections.begin() + (long)oldest);
        }
        int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (peer_uid(fd) != geteuid()) {  // only the same user may hand anything over
            close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        c.request_since = c.active_at = now;
        l->connections.push_back(std::move(c));
    }
}

// In a child made by fork (the display library shows its message boxes from one, and such a
// box can outlive this process) the sockets are closed: peers would otherwise connect to a
// process that never answers, and the name of an ended instance would not count as stale.
// Nothing is unlinked there; the name stays this process's.
void forget_listeners_in_child() {
    for (Listener* l : listeners) {
        for (Connection& c : l->connections) {
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
        }
        if (l->fd >= 0) close(l->fd);
        l->fd = -1;
        l->dead = true;  // the window record keeps pointing here until the listener is swept
    }
    for (auto& r : remotes) {  // a connection to another window, which would sit idle there
        if (r->remote_fd >= 0) close(r->remote_fd);
        r->remote_fd = -1;
    }
}

void watch_forks() {
    static bool registered = false;
    if (!registered) registered = pthread_atfork(nullptr, nullptr, forget_listeners_in_child) == 0;
}

void sweep_dead_listeners() {
    for (size_t i = 0; i < listeners.size();) {
        if (listeners[i]->dead) {
            HWND window = listeners[i]->window;
            if (window != nullptr && window->listener == listeners[i]) window->listener = nullptr;
            close_listener(listeners[i]);
            delete listeners[i];
            listeners.erase(listeners.begin() + (long)i);
        } else {
            ++i;
        }
    }
}

// ---------------------------------------------------------------- sender side

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        platform_set_error(errno);
        return -1;
    }
    // A receiver with a full backlog makes connect wait; not longer than a sender waits at all.
    timeval limit{SENDER_WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address = address_of(path);
    int result;
    do result = connect(fd, (const sockaddr*)&address, sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        platform_set_error(errno);  // ECONNREFUSED: a socket left by an instance that ended
        close(fd);
        return -1;
    }
    if (peer_uid(fd) != geteuid()) {
        platform_set_error(EACCES);
        close(fd);
        return -1;
    }
    return fd;
}

HWND__* stand_in(HWND window) {
    for (auto& r : remotes)
        if (r.get() == window) return r.get();
    return nullptr;
}

void disconnect(HWND__* r) {
    if (r->remote_fd >= 0) close(r->remote_fd);
    r->remote_fd = -1;
}

// The receiver closed its end (an idle connection it dropped): nothing sent on it would arrive.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

enum class Sent { ALL, NOTHING, PART };

Sent send_all(int fd, const uint8_t* bytes, size_t size, int64_t deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = deadline - now_ms();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && poll(&p, 1, (int)left) >= 0) continue;
            platform_set_error(ETIMEDOUT);
        } else {
            platform_set_error(errno);
        }
        return done == 0 ? Sent::NOTHING : Sent::PART;
    }
    return Sent::ALL;
}

bool receive_all(int fd, uint8_t* bytes, size_t size, int64_t deadline) {
    size_t done = 0;
    while (done < size) {
        int64_t left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0) {
            platform_set_error(ETIMEDOUT);
            return false;
        }
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline check ends it
        ssize_t n = recv(fd, bytes + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
        } else if (n == 0) {
            platform_set_error(ECONNRESET);  // the receiver refused the message or ended
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            platform_set_error(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- receiver side

HandoffParse handoff_parse_request(const uint8_t* bytes, size_t count, HandoffRequest* request) {
    *request = HandoffRequest{};
    if (count < REQUEST_HEADER) return HandoffParse::INCOMPLETE;
    uint32_t size = get32(bytes + 12);
    if (get32(bytes) != MAGIC || get16(bytes + 4) != VERSION || get16(bytes + 6) != KIND_REQUEST ||
        get32(bytes + 8) != WM_COPYDATA || size > MAX_DATA)
        return HandoffParse::INVALID;
    if (count - REQUEST_HEADER < size) return HandoffParse::INCOMPLETE;
    request->message = get32(bytes + 8);
    request->size = size;
    request->wparam = get64(bytes + 16);
    request->id = get64(bytes + 24);
    request->data = bytes + REQUEST_HEADER;
    request->length = REQUEST_HEADER + size;
    return HandoffParse::COMPLETE;
}

// True when nothing listens on the socket at path any more (its instance ended).
bool stale_socket(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un address = address_of(path);
    bool refused = connect(probe, (const sockaddr*)&address, sizeof address) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

bool handoff_publish(HWND window) {
    std::string path = socket_path(window->class_name.c_str());
    if (path.empty()) return false;
    for (Listener* l : listeners)
        if (!l->dead && l->path == path) return false;  // a window of ours already answers to the name
    // Bound and listening under a name of its own first, then linked to the public name, so
    // that a window is found only when it can be connected to, and a running one is never replaced.
    std::string own = path + "." + std::to_string(getpid());
    if (own.size() >= sizeof(sockaddr_un{}.sun_path)) {
        platform_set_error(ENAMETOOLONG);
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        platform_set_error(errno);
        return false;
    }
    unlink(own.c_str());  // left by an earlier process of the same number
    sockaddr_un address = address_of(own);
    mode_t old_mask = umask(077);
    bool ready = bind(fd, (const sockaddr*)&address, sizeof address) == 0;
    umask(old_mask);
    ready = ready && listen(fd, 64) == 0;
    bool linked = ready && link(own.c_str(), path.c_str()) == 0;
    // Taken: by a running window (then that one answers), or left by an instance that ended.
    if (ready && !linked && errno == EEXIST && stale_socket(path) && unlink(path.c_str()) == 0)
        linked = link(own.c_str(), path.c_str()) == 0;
    int error = linked ? 0 : errno;
    struct stat info;
    if (linked && lstat(path.c_str(), &info) != 0) {
        linked = false;
        error = errno;
    }
    unlink(own.c_str());
    if (!linked) {
        platform_set_error(error);
        close(fd);
        return false;
    }
    watch_forks();
    Listener* l = new Listener;
    l->window = window;
    l->fd = fd;
    l->path = path;
    l->device = info.st_dev;
    l->inode = info.st_ino;
    l->owner = getpid();
    listeners.push_back(l);
    window->listener = l;
    return true;
}

void handoff_unpublish(HWND window) {
    Listener* l = static_cast<Listener*>(window->listener);
    if (l == nullptr) return;
    window->listener = nullptr;
    l->window = nullptr;
    l->dead = true;
    if (!servicing) sweep_dead_listeners();
}

bool handoff_service() {
    // A message from another process is never delivered inside the handling of another one.
    if (servicing || listeners.empty()) return false;
    servicing = true;
    bool delivered = false;
    int64_t now = now_ms();
    for (size_t i = 0; i < listeners.size(); ++i) {
        Listener* l = listeners[i];
        if (l->dead) continue;
        accept_peers(l, now);
        for (size_t k = 0; k < l->connections.size() && !l->dead;) {
            if (serve(l, l->connections[k], now, delivered)) {
                ++k;
            } else {
                close(l->connections[k].fd);
                l->connections.erase(l->connections.begin() + (long)k);
            }
        }
    }
    sweep_dead_listeners();
    servicing = false;
    return delivered;
}

int handoff_wait_fds(std::vector<pollfd>& fds) {
    int64_t now = now_ms();
    int64_t next = -1;
    for (Listener* l : listeners) {
        if (l->dead) continue;
        bool room = l->connections.size() < MAX_CONNECTIONS;
        for (const Connection& c : l->connections) {
            short events = POLLIN;
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back(pollfd{c.fd, events, 0});
            if (c.in.empty() && c.out.empty()) room = true;  // could give way to a newcomer
            int64_t due = c.in.empty() ? c.active_at + IDLE_LIMIT_MS : c.request_since + incomplete_limit_ms;
            if (next < 0 || due < next) next = due;
        }
        if (room) fds.push_back(pollfd{l->fd, POLLIN, 0});
    }
    if (next < 0) return -1;
    return next <= now ? 1 : (int)(next - now + 1);
}

void handoff_set_deadline_ms(int milliseconds) { incomplete_limit_ms = milliseconds; }

// ---------------------------------------------------------------- sender side

HWND handoff_find(const char* class_name) {
    std::string path = socket_path(class_name);
    if (path.empty()) return nullptr;
    int fd = connect_to(path);
    if (fd < 0) return nullptr;
    HWND__* r = nullptr;
    for (auto& existing : remotes)
        if (strcasecmp(existing->class_name.c_str(), class_name) == 0) r = existing.get();
    if (r == nullptr) {
        remotes.push_back(std::make_unique<HWND__>());
        r = remotes.back().get();
        r->remote = true;
        r->class_name = class_name;
    }
    disconnect(r);
    r->remote_fd = fd;
    watch_forks();
    return r;
}

bool handoff_is_remote(HWND window) { return window != nullptr && stand_in(window) != nullptr; }

DWORD handoff_peer_process(HWND window) {
    HWND__* r = stand_in(window);
    if (r == nullptr || r->remote_fd < 0) return 0;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(r->remote_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    return (DWORD)credentials.pid;
}

LRESULT handoff_send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only a copy of data can travel to another process; any failure is a result other than 0.
    constexpr LRESULT FAILED = -1;
    HWND__* r = stand_in(window);
    const COPYDATASTRUCT* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (r == nullptr || message != WM_COPYDATA || copy == nullptr || (copy->cbData > 0 && copy->lpData == nullptr)) {
        platform_set_error(r == nullptr ? EBADF : EINVAL);
        return FAILED;
    }
    if (copy->cbData > MAX_DATA) {
        platform_set_error(EMSGSIZE);
        return FAILED;
    }
    std::vector<uint8_t> request(REQUEST_HEADER + copy->cbData);
    put32(&request[0], MAGIC);
    put16(&request[4], VERSION);
    put16(&request[6], KIND_REQUEST);
    put32(&request[8], message);
    put32(&request[12], copy->cbData);
    put64(&request[16], (uint64_t)wparam);
    put64(&request[24], (uint64_t)copy->dwData);
    if (copy->cbData) memcpy(&request[REQUEST_HEADER], copy->lpData, copy->cbData);

    int64_t deadline = now_ms() + SENDER_WAIT_MS;
    for (int attempt = 0;; ++attempt) {
        if (r->remote_fd >= 0 && closed_by_peer(r->remote_fd)) disconnect(r);
        if (r->remote_fd < 0) {
            std::string path = socket_path(r->class_name.c_str());
            r->remote_fd = path.empty() ? -1 : connect_to(path);
            if (r->remote_fd < 0) return FAILED;
        }
        Sent sent = send_all(r->remote_fd, request.data(), request.size(), deadline);
        if (sent == Sent::ALL) break;
        disconnect(r);
        // Nothing of it arrived, so sending it once more on a fresh connection cannot double it.
        if (sent == Sent::PART || attempt > 0) return FAILED;
    }
    uint8_t reply[REPLY_SIZE];
    if (!receive_all(r->remote_fd, reply, sizeof reply, deadline)) {
        disconnect(r);
        return FAILED;
    }
    if (get32(reply) != MAGIC || get16(reply + 4) != VERSION || get16(reply + 6) != KIND_REPLY) {
        disconnect(r);
        platform_set_error(EPROTO);
        return FAILED;
    }
    return (LRESULT)(int64_t)get64(reply + 8);
}
