// Messages between processes: FindWindowA and WM_COPYDATA over the hand-off socket, with
// real processes (fork) and with raw peers that misbehave.
#include "platform/headless.h"
#include "platform/internal.h"
#include "platform/win32.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The spelling is mixed on purpose of the lookups below: socket_path() holds the same name in
// lower case, so a change here needs the same change there.
constexpr const char* CLASS = "HandoffTest";
// The receiving procedure answers this identifier with 0, and send_names() takes any other answer
// as a failure.
constexpr ULONG_PTR ADD_FILE = 1024;

struct Received {
    WPARAM wparam;
    ULONG_PTR id;
    std::string data;
};
// Filled in the process whose window gets the message. A forked child works on its own copy, so
// the tests that count entries here count what this process received.
std::vector<Received> received;
std::vector<UINT> order;  // every message the window saw

// Answers WM_COPYDATA with 0 for identifier 1024 and with the identifier minus 100 otherwise.
LRESULT CALLBACK receiving_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    order.push_back(message);
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // The bytes are copied by their length rather than up to a zero, so a terminating zero
        // stays visible to the tests. WM_COPYDATA lends its data only while the message is
        // handled, hence the copy.
        received.push_back({wparam, copy->dwData, std::string((const char*)copy->lpData, copy->cbData)});
        // The identifier is made signed before the subtraction, so 97 gives -3 and not a huge
        // unsigned number.
        return copy->dwData == ADD_FILE ? 0 : (LRESULT)copy->dwData - 100;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// The steady clock keeps the time limits right when the system time is changed during a run.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Dispatches everything waiting until done() holds; false when the bound passes first.
bool pump_until(const std::function<bool()>& done, int limit_ms = 15000) {
    int64_t start = now_ms();
    // The condition is tested before any message is taken, so one that already holds returns
    // without dispatching anything.
    while (!done()) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        // The limit is looked at only after the queue has been emptied once, so even a very short
        // limit serves what is already waiting.
        if (now_ms() - start > limit_ms) return false;
        usleep(100);
    }
    return true;
}

// A forked process that runs body once the test says go; its exit code is body's result.
struct Child {
    pid_t pid = -1;
    int go_fd = -1;
    int status = -1;
    bool ended = false;

    // The fork happens here and not in go(), so the child holds a copy of the test as it was at
    // construction. Whether a window exists at this point is therefore decided by where a test
    // declares its Child.
    explicit Child(std::function<int()> body) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            // With its own copy of the write end closed, the child sees the end of the pipe if the
            // parent goes away without saying go. The read then gives 0 bytes and the child ends
            // with 90, a code no body here uses.
            close(p[1]);
            pollfd wait{p[0], POLLIN, 0};
            char c;
            if (poll(&wait, 1, 15000) <= 0 || read(p[0], &c, 1) != 1) _exit(90);
            headless::reset();  // the windows copied from the parent are not this process's own
            // _exit keeps the child from returning into the test runner and from running the exit
            // handlers it copied from the parent.
            _exit(body());
        }
        close(p[0]);
        go_fd = p[1];
    }
    void go() {
        if (write(go_fd, "g", 1) != 1) perror("go");
        close(go_fd);
        // Marks the signal as given, so that finish() does not give it again and the destructor
        // does not close the descriptor twice.
        go_fd = -1;
    }
    bool done() {
        // The end is remembered because a process can be collected only once: a second waitpid for
        // the same pid would fail and look as if the child were still running.
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return ended;
    }
    // Serves our window while the child runs; the child's exit code, or -1.
    int finish(int limit_ms = 20000) {
        if (go_fd >= 0) go();
        // The wait has to pump messages. The child is often blocked in SendMessageA until this
        // process's window answers, so a plain blocking waitpid would leave each waiting for the
        // other.
        if (!pump_until([this] { return done(); }, limit_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        // A child ended by a signal gives -1 as well, so a crash cannot pass for exit code 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        // Reached with a live child when a failed ASSERT leaves the test early; killing it keeps
        // it from outliving the test.
        if (pid > 0 && !ended && !done()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (go_fd >= 0) close(go_fd);
    }
};

// Sends count names "name-N" to the window of CLASS; 0 when every result was 0.
int send_names(const std::string& prefix, int count) {
    HWND target = FindWindowA(CLASS, nullptr);
    if (target == nullptr) return 2;
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        // The size counts the terminating zero: "s0-12" has 5 characters and travels as 6 bytes.
        COPYDATASTRUCT copy{ADD_FILE, (DWORD)name.size() + 1, (void*)name.c_str()};
        if (SendMessageA(target, WM_COPYDATA, 0, (LPARAM)&copy) != 0) return 3;
    }
    return 0;
}

// ---------------------------------------------------------------- raw peers

std::vector<uint8_t> request(const std::string& data, ULONG_PTR id = ADD_FILE, uint32_t magic = 0x4F48475Au,
                             uint16_t version = 1, uint16_t kind = 1, uint32_t message = WM_COPYDATA,
                             int64_t size = -1) {
    // The header takes 32 bytes in the machine's own byte order: magic at 0, version at 4, kind at
    // 6, message at 8, data size at 12, wparam at 16 and identifier at 24. The data follows at 32.
    // The default arguments give a well-formed request, so a test spoils just the field it names.
    std::vector<uint8_t> bytes(32 + data.size());
    // A negative size stands for the true length; any other value is announced as given, whatever
    // data follows. The parameter has 64 bits so that 0xFFFFFFFF is still positive and reaches the
    // field unchanged.
    uint32_t size_field = size < 0 ? (uint32_t)data.size() : (uint32_t)size;
    uint64_t wparam = 0, dwdata = id;
    memcpy(&bytes[0], &magic, 4);
    memcpy(&bytes[4], &version, 2);
    memcpy(&bytes[6], &kind, 2);
    memcpy(&bytes[8], &message, 4);
    memcpy(&bytes[12], &size_field, 4);
    memcpy(&bytes[16], &wparam, 8);
    memcpy(&bytes[24], &dwdata, 8);
    // Without data the vector ends at 32, and taking the address of element 32 would be out of
    // range.
    if (!data.empty()) memcpy(&bytes[32], data.data(), data.size());
    return bytes;
}

int raw_connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never written, so the path stays terminated; a
    // longer path would be cut.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_write(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns writing to a closed connection into a false result instead of a SIGPIPE
    // that ends the process. A partial write counts as a failure too.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

// What a raw peer reads back: the result of a reply, or how the receiver ended the exchange.
enum class Answer { REPLY, CLOSED, NOTHING };
// Pumps messages while it waits, because the window that has to answer usually lives in this same
// process. The result is written only for REPLY: it is the 8 bytes at offset 8 of the 16-byte
// reply, whose magic stands at 0.
Answer raw_answer(int fd, int64_t* result, int wait_ms) {
    uint8_t reply[16];
    size_t have = 0;
    bool served = pump_until(
        [&] {
            // The read must not block, or the pump that produces the answer would stop. It asks
            // only for what is missing from this reply, so a reply that comes in pieces is joined
            // and the next one on the connection stays unread.
            ssize_t n = recv(fd, reply + have, sizeof reply - have, MSG_DONTWAIT);
            if (n > 0) have += (size_t)n;
            return n == 0 || (n < 0 && errno != EAGAIN) || have == sizeof reply;
        },
        wait_ms);
    if (!served) return Answer::NOTHING;
    // An end, a read error and a reply cut short all count as CLOSED.
    if (have < sizeof reply) return Answer::CLOSED;
    uint32_t magic;
    memcpy(&magic, reply, 4);
    EXPECT_EQ(magic, 0x4F48475Au);
    memcpy(result, reply + 8, 8);
    return Answer::REPLY;
}

class HandoffTest : public ::testing::Test {
protected:
    folder_files::ScratchFolder folder;
    std::string dir;
    std::string old_runtime;
    bool had_runtime = false;

    void SetUp() override {
        if (const char* r = getenv("XDG_RUNTIME_DIR")) {
            had_runtime = true;
            // Copied into a string, since the setenv below may invalidate the pointer that getenv
            // returned.
            old_runtime = r;
        }
        dir = folder.path;
        // Sockets are published under this folder, so each test gets a namespace of its own and
        // cannot meet a window of a running program.
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        headless::use();
        headless::reset();
        received.clear();
        order.clear();
        handoff_set_deadline_ms(5000);
        WNDCLASSA c{};
        c.lpfnWndProc = receiving_procedure;
        c.lpszClassName = CLASS;
        ASSERT_NE(RegisterClassA(&c), 0);
    }

    void TearDown() override {
        headless::reset();
        // One test shortens the deadline to 50 ms; it is put back here even when that test stops
        // early.
        handoff_set_deadline_ms(5000);
        if (had_runtime) setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }

    // Lower case matches how class names are looked up: every spelling of the class leads to one
    // socket.
    std::string socket_path() const { return dir + "/handofftest.window"; }

    HWND make_window() {
        HWND w = CreateWindowExA(0, CLASS, "", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(w, nullptr);
        ShowWindow(w, SW_SHOW);
        return w;
    }
};

TEST_F(HandoffTest, ThousandMessagesFromOtherProcessesArriveOnceAndInOrder) {
    struct Case {
        int senders, each;
    } cases[] = {{1, 1000}, {4, 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.senders);
        received.clear();
        std::vector<std::unique_ptr<Child>> children;
        for (int s = 0; s < c.senders; ++s)
            children.push_back(
                std::make_unique<Child>([s, &c] { return send_names("s" + std::to_string(s) + "-", c.each); }));
        // The children were forked before this window existed, so they can reach it only through
        // its socket. They are released after it is made, since FindWindowA would otherwise find
        // nothing and send_names() would return 2.
        HWND w = make_window();
        for (auto& child : children) child->go();
        // Waiting for the first child already serves the messages of them all, so the senders may
        // interleave in received.
        for (auto& child : children) EXPECT_EQ(child->finish(), 0);
        ASSERT_EQ(received.size(), (size_t)(c.senders * c.each));
        // Order is promised for each sender, not between senders, so each has its own counter. A
        // lost, doubled or swapped message makes the text differ from the counter's next number.
        std::vector<int> next(c.senders, 0);
        for (const Received& r : received) {
            EXPECT_EQ(r.id, ADD_FILE);
            ASSERT_EQ(r.data.back(), '\0');  // the terminating zero travels with the text
            // In "s2-17" the sender is the single digit at index 1, which limits a case to ten
            // senders.
            int sender = r.data[1] - '0';
            ASSERT_GE(sender, 0);
            ASSERT_LT(sender, c.senders);
            EXPECT_EQ(r.data, "s" + std::to_string(sender) + "-" + std::to_string(next[sender]) + '\0');
            ++next[sender];
        }
        // The next case forks its children with no window present and publishes the same name
        // again.
        DestroyWindow(w);
    }
}

TEST_F(HandoffTest, ABurstOnOneConnectionIsDeliveredInOrderWithAReplyEach) {
    make_window();
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 1000; ++i) {
        // The identifiers run from 100 to 106, so the answers repeat 0 to 6: request 8 has
        // identifier 101 and must be answered with 1. A reply out of step shows up at once.
        std::vector<uint8_t> one = request(std::to_string(i), 100 + i % 7);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // The whole burst is written before any message is pumped. It is 1000 headers of 32 bytes and
    // 2890 digits, 34890 bytes together, and must fit the socket's buffers, because the reader
    // runs in this same thread.
    ASSERT_TRUE(raw_write(fd, burst));
    for (int i = 0; i < 1000; ++i) {
        int64_t result = -99;
        ASSERT_EQ(raw_answer(fd, &result, 10000), Answer::REPLY) << i;
        EXPECT_EQ(result, i % 7);
    }
    close(fd);
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[i].data, std::to_string(i));
}

TEST_F(HandoffTest, TheWindowProcedureResultGoesBackToTheSender) {
    Child child([] {
        HWND target = FindWindowA(CLASS, nullptr);
        if (target == nullptr || !IsWindow(target)) return 2;
        // The cases cover zero, a positive and a negative result, and the largest 32-bit one. The
        // last identifier is widened before the addition, which would overflow an int.
        struct {
            ULONG_PTR id;
            LRESULT expected;
        } cases[] = {{ADD_FILE, 0}, {107, 7}, {97, -3}, {(ULONG_PTR)100 + 0x7FFFFFFF, 0x7FFFFFFF}};
        for (auto& c : cases) {
            COPYDATASTRUCT copy{c.id, 0, nullptr};
            if (SendMessageA(target, WM_COPYDATA, 0, (LPARAM)&copy) != c.expected) return 3;
        }
        // Only a copy of data travels: other messages are refused with a result other than 0.
        if (SendMessageA(target, WM_USER, 0, 0) == 0) return 4;
        return 0;
    });
    make_window();
    EXPECT_EQ(child.finish(), 0);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].data, "");
}

TEST_F(HandoffTest, SentMessagesComeBeforePostedOnes) {
    HWND w = make_window();
    // Lets the window finish painting first, so that no paint message turns up in order or ahead
    // of the posted ones.
    ASSERT_TRUE(pump_until([&] { return !w->has_invalid; }));
    order.clear();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string path = socket_path();
    Child child([&] {
        // A raw peer is used because SendMessageA returns only after the answer, and the child has
        // to report in between that its request is written.
        int fd = raw_connect(path);
        if (fd < 0 || !raw_write(fd, request("sent"))) return 2;
        if (write(ready[1], "r", 1) != 1) return 3;
        uint8_t reply[16];
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 15000) == 1 && recv(fd, reply, sizeof reply, MSG_WAITALL) == 16 ? 0 : 4;
    });
    // Both are posted before the child may send, so the sent message is the youngest of the three
    // and still has to be delivered first.
    PostMessageA(w, WM_USER + 1, 0, 0);
    PostMessageA(w, WM_USER + 2, 0, 0);
    child.go();
    pollfd p{ready[0], POLLIN, 0};
    // This wait deliberately does not pump: the request must lie undelivered in the socket when
    // GetMessageA is called.
    ASSERT_EQ(poll(&p, 1, 15000), 1);
    MSG msg;
    ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(order, (std::vector<UINT>{WM_COPYDATA}));  // delivered inside the retrieval, first
    DispatchMessageA(&msg);
    EXPECT_EQ(child.finish(), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(HandoffTest, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    make_window();
    // Open the way through the file system, so that only the peer check stands in between.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
    std::string path = socket_path();
    Child stranger([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        int fd = raw_connect(path);
        if (fd < 0) return 3;
        if (!raw_write(fd, request("/tmp/evil.bmp"))) return 0;  // refused before it could write
        uint8_t reply[16];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 15000) != 1) return 4;
        return recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 5;  // closed without a reply
    });
    EXPECT_EQ(stranger.finish(), 0);
    EXPECT_TRUE(received.empty());
    // A sender of the same user shows that the refusal ended one connection and not the listener.
    Child friendly([] { return send_names("ok", 1); });
    EXPECT_EQ(friendly.finish(), 0);
    ASSERT_EQ(received.size(), 1u);
}

TEST_F(HandoffTest, SilentPeersAndHalfMessagesDoNotHoldUpTheReceiver) {
    HWND w = make_window();
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {  // more than the receiver keeps at once
        int fd = raw_connect(socket_path());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    int half_header = raw_connect(socket_path());
    std::vector<uint8_t> bytes = request("half of this never comes");
    // 13 bytes stop inside the header, one byte into the size field.
    ASSERT_TRUE(raw_write(half_header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 13)));
    int half_data = raw_connect(socket_path());
    // 40 bytes are the full header and 8 of the 24 announced data bytes, so the receiver is left
    // waiting for data instead of a header.
    ASSERT_TRUE(raw_write(half_data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40)));
    // The window goes on with its own messages and serves a well-behaved sender meanwhile.
    PostMessageA(w, WM_USER, 0, 0);
    Child sender([] { return send_names("after", 3); });
    EXPECT_EQ(sender.finish(), 0);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(std::find(order.begin(), order.end(), WM_USER), order.end());
    // An incomplete request is dropped once its deadline passes: the peer sees the end.
    handoff_set_deadline_ms(50);
    int64_t ignored;
    EXPECT_EQ(raw_answer(half_header, &ignored, 5000), Answer::CLOSED);
    EXPECT_EQ(raw_answer(half_data, &ignored, 5000), Answer::CLOSED);
    EXPECT_EQ(received.size(), 3u);
    for (int fd : silent) close(fd);
    close(half_header);
    close(half_data);
}

TEST_F(HandoffTest, OversizedOrMalformedRequestsChangeNothingAndTheReceiverGoesOn) {
    // Each case but the last departs from a good request in one field. The two oversized ones only
    // announce their size and send no data, so the refusal has to come from the header alone.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong magic", request("a.bmp", ADD_FILE, 0x12345678u)},
        {"unknown version", request("a.bmp", ADD_FILE, 0x4F48475Au, 2)},
        {"a reply instead of a request", request("a.bmp", ADD_FILE, 0x4F48475Au, 1, 2)},
        {"another message", request("a.bmp", ADD_FILE, 0x4F48475Au, 1, 1, WM_CLOSE)},
        {"announced above 64 KiB", request("", ADD_FILE, 0x4F48475Au, 1, 1, WM_COPYDATA, 64 * 1024 + 1)},
        {"announced 4 GiB", request("", ADD_FILE, 0x4F48475Au, 1, 1, WM_COPYDATA, 0xFFFFFFFFu)},
        {"too short", std::vector<uint8_t>{1, 2, 3}},
    };
    HWND w = make_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw_connect(socket_path());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_write(fd, c.bytes));
        shutdown(fd, SHUT_WR);  // nothing more will come
        int64_t result;
        EXPECT_EQ(raw_answer(fd, &result, 5000), Answer::CLOSED);
        close(fd);
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(IsWindow(w));
    }
    // Still serving, up to the largest request allowed.
    int fd = raw_connect(socket_path());
    // Exactly 65536 bytes, one less than the refused announcement above, so the limit itself is
    // still allowed. Identifier 105 gives the result 5.
    std::string largest(64 * 1024, 'x');
    ASSERT_TRUE(raw_write(fd, request(largest, 105)));
    int64_t result = -99;
    EXPECT_EQ(raw_answer(fd, &result, 5000), Answer::REPLY);
    EXPECT_EQ(result, 5);
    close(fd);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, largest);
}

TEST_F(HandoffTest, ASocketLeftByAnEndedInstanceCountsAsNoWindowAndIsReplaced) {
    // A listener that went away without removing its name.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(listen(stale, 1), 0);
    // Closing a bound socket does not remove its file, so the name stays while connecting to it
    // fails.
    close(stale);
    EXPECT_EQ(FindWindowA(CLASS, nullptr), nullptr);
    Child sender([] { return send_names("x", 1); });  // forked before this process has a window
    HWND w = make_window();
    ASSERT_NE(w->listener, nullptr);
    EXPECT_EQ(sender.finish(), 0);
    EXPECT_EQ(received.size(), 1u);
    DestroyWindow(w);
    struct stat info;
    EXPECT_NE(lstat(socket_path().c_str(), &info), 0);  // the name goes with the window
}

TEST_F(HandoffTest, SomethingElseUnderTheNameIsLeftAloneAndNotFound) {
    FILE* f = fopen(socket_path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(FindWindowA(CLASS, nullptr), nullptr);
    HWND w = make_window();
    EXPECT_NE(w, nullptr);  // the window works, only unpublished
    EXPECT_EQ(w->listener, nullptr);
    struct stat info;
    ASSERT_EQ(lstat(socket_path().c_str(), &info), 0);
    // Unlike the stale socket in the test before, a regular file must survive the window's attempt
    // to publish itself.
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(HandoffTest, ThisProcessIsSearchedFirstAndClassNamesIgnoreCase) {
    HWND w = make_window();
    EXPECT_EQ(FindWindowA(CLASS, nullptr), w);
    EXPECT_EQ(FindWindowA("handofftest", nullptr), w);
    // An empty title is compared with the window's title, which is empty here; the next line shows
    // that a different one does not match.
    EXPECT_EQ(FindWindowA(CLASS, ""), w);
    EXPECT_EQ(FindWindowA(CLASS, "another title"), nullptr);
    EXPECT_EQ(FindWindowA("../handofftest", nullptr), nullptr);
    DestroyWindow(w);
    EXPECT_EQ(FindWindowA(CLASS, nullptr), nullptr);
}

TEST_F(HandoffTest, AProcessForkedByTheReceiverDoesNotKeepItsWindowReachable) {
    // As when the display library shows a message box from a child process and the program
    // is then killed: the child lives on, the window must not.
    int pids[2];
    // Carries the pid of the grandchild, which the test cannot learn from fork itself.
    ASSERT_EQ(pipe(pids), 0);
    Child receiver([&] {
        WNDCLASSA c{};
        c.lpfnWndProc = receiving_procedure;
        c.lpszClassName = CLASS;
        if (!RegisterClassA(&c)) return 2;
        if (!CreateWindowExA(0, CLASS, "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr)) return 2;
        pid_t lingering = fork();
        if (lingering == 0) {
            // Past fork's handlers now: the child has let go of the window's socket. Said so
            // that the test looks only then, not while a busy machine has yet to run the child.
            const pid_t self = getpid();
            if (write(pids[1], &self, sizeof self) != (ssize_t)sizeof self) _exit(3);
            sleep(20);
            _exit(0);
        }
        // The receiver leaves through _exit without destroying its window, so nothing removes the
        // socket's name.
        return 0;
    });
    ASSERT_EQ(receiver.finish(), 0);
    pid_t lingering = 0;
    pollfd p{pids[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(pids[0], &lingering, sizeof lingering), (ssize_t)sizeof lingering);
    struct stat info;
    ASSERT_EQ(lstat(socket_path().c_str(), &info), 0);  // left behind, as by a killed program
    // Had the grandchild kept the inherited listening socket open, connections would still succeed
    // and the lookup would report a window that nobody serves.
    EXPECT_EQ(FindWindowA(CLASS, nullptr), nullptr);
    // Only killed and not waited for, since it is a child of the receiver and not of this process.
    kill(lingering, SIGKILL);
    close(pids[0]);
    close(pids[1]);
}

// Exit code 0 is reached only from here; the receiver's other ways out give 2, 3 or 4. The test
// can thus tell that the message did arrive.
LRESULT CALLBACK vanishing_procedure(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_COPYDATA) _exit(0);  // ends before it can answer
    return 0;
}

TEST_F(HandoffTest, AReceiverThatEndsWithoutAnsweringIsAFailureForTheSender) {
    std::string path = socket_path();
    Child receiver([] {
        WNDCLASSA c{};
        c.lpfnWndProc = vanishing_procedure;
        c.lpszClassName = CLASS;
        headless::reset();
        if (!RegisterClassA(&c)) return 2;
        if (!CreateWindowExA(0, CLASS, "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr)) return 3;
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0)) DispatchMessageA(&msg);
        return 4;
    });
    // Started by hand, because the window has to exist before the test sends to it and finish() is
    // called only afterwards.
    receiver.go();
    struct stat info;
    ASSERT_TRUE(pump_until([&] { return lstat(path.c_str(), &info) == 0; }));
    HWND target = FindWindowA(CLASS, nullptr);
    ASSERT_NE(target, nullptr);
    std::string name = "/tmp/a.bmp";
    COPYDATASTRUCT copy{ADD_FILE, (DWORD)name.size() + 1, (void*)name.c_str()};
    // For this identifier 0 means accepted, so a lost receiver must give something else or the
    // sender would believe the file was taken.
    EXPECT_NE(SendMessageA(target, WM_COPYDATA, 0, (LPARAM)&copy), 0);
    EXPECT_EQ(receiver.finish(), 0);
    // The name is left behind, as after a crash, and no longer finds a window.
    EXPECT_EQ(FindWindowA(CLASS, nullptr), nullptr);
    // The handle found earlier outlives its window, and sending through it has to fail rather than
    // report success.
    EXPECT_NE(SendMessageA(target, WM_COPYDATA, 0, (LPARAM)&copy), 0);
}

}  // namespace
