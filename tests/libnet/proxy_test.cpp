// proxy_test.cpp - the proxy client: proxy choice (URL, named entry, environment), the
// handshakes through real proxies (tinyproxy, danted, microsocks) to a loopback echo
// server, and every failure message against scripted fake proxies.
#include "net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pal_socket.h"

using clk = std::chrono::steady_clock;

namespace {

std::filesystem::path make_temp_dir() {
    static int seq;
    auto p = std::filesystem::temp_directory_path() /
             ("nvtd_proxy_" + std::to_string(os_getpid()) + "_" + std::to_string(++seq));
    std::filesystem::create_directories(p);
    return p;
}

// A listening socket on 127.0.0.1 with a system-chosen port.
struct listener {
    os_socket_t sock = 0;
    int port = 0;
    listener() {
        os_sockaddr a{};
        sock = os_socket_init(OS_SOCKET_TCP, OS_AF_INET);
        if (!sock || !os_ipaddr_parse("127.0.0.1", &a) || !os_socket_bind(sock, &a) ||
            !os_socket_listen(sock, 16))
            return;
        os_sockaddr local{};
        if (os_socket_local(sock, &local))
            port = local.port;
    }
    ~listener() {
        if (sock)
            os_socket_exit(sock);
    }
    os_socket_t accept(int timeout_ms, const std::atomic<bool> *stop = nullptr) const {
        auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
        while (clk::now() < end && !(stop && *stop)) {
            if (os_socket_wait(sock, OS_SOCKET_READ, 50) > 0)
                if (os_socket_t s = os_socket_accept(sock, nullptr))
                    return s;
        }
        return 0;
    }
};

// Reads exactly n bytes within timeout_ms; returns what arrived.
std::string recv_n(os_socket_t s, size_t n, int timeout_ms) {
    std::string got;
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && clk::now() < end) {
        char buf[512];
        int r = os_socket_recv(s, buf, std::min(sizeof buf, n - got.size()));
        if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 || os_socket_error() == 0)
            break;  // error or end of stream
        (void)os_socket_wait(s, OS_SOCKET_READ, 50);
    }
    return got;
}

void send_str(os_socket_t s, const std::string &data) {
    size_t sent = 0;
    auto end = clk::now() + std::chrono::seconds(3);
    while (sent < data.size() && clk::now() < end) {
        int r = os_socket_send(s, data.data() + sent, data.size() - sent);
        if (r < 0)
            return;
        if (r == 0)
            (void)os_socket_wait(s, OS_SOCKET_WRITE, 50);
        sent += static_cast<size_t>(r);
    }
}

// Echoes every connection back until stopped (one connection at a time).
class echo_server {
public:
    echo_server() : th_([this] { run(); }) {}
    ~echo_server() {
        stop_ = true;
        th_.join();
    }
    int port() const { return l_.port; }

private:
    void run() {
        while (!stop_) {
            os_socket_t c = l_.accept(200, &stop_);
            if (!c)
                continue;
            while (!stop_) {
                char buf[4096];
                int r = os_socket_recv(c, buf, sizeof buf);
                if (r > 0)
                    send_str(c, std::string(buf, static_cast<size_t>(r)));
                else if (r < 0 || os_socket_error() == 0)
                    break;
                else
                    (void)os_socket_wait(c, OS_SOCKET_READ, 50);
            }
            os_socket_exit(c);
        }
    }
    listener l_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Reads up to and including the empty line that ends an HTTP header.
std::string recv_header(os_socket_t s) {
    std::string got;
    while (got.size() < 8192 && got.find("\r\n\r\n") == std::string::npos) {
        std::string b = recv_n(s, 1, 3000);
        if (b.empty())
            break;
        got += b;
    }
    return got;
}

// One connection, scripted: for each step read `expect` bytes (0: an HTTP header), keep
// them, then send `reply`. Then the connection is closed.
struct fake_step {
    size_t expect;
    std::string reply;
};
class fake_proxy {
public:
    explicit fake_proxy(std::vector<fake_step> steps)
        : steps_(std::move(steps)), th_([this] { run(); }) {}
    ~fake_proxy() { join(); }
    int port() const { return l_.port; }
    /// Everything the client sent, once the script has ended.
    std::string received() {
        join();
        return got_;
    }

private:
    void join() {
        if (th_.joinable())
            th_.join();
    }
    void run() {
        os_socket_t c = l_.accept(5000);
        if (!c)
            return;
        for (const auto &st : steps_) {
            if (st.expect == 0)
                got_ += recv_header(c);
            else
                got_ += recv_n(c, st.expect, 3000);
            send_str(c, st.reply);
        }
        // Anything more the client sends before it gives up is recorded too.
        got_ += recv_n(c, 1, 100);
        os_socket_exit(c);
    }
    listener l_;
    std::vector<fake_step> steps_;
    std::string got_;
    std::thread th_;
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

// Runs a proxy program for the length of a test; its output goes to a log file.
class proxy_process {
public:
    proxy_process(const std::string &cmd, const std::string &log) {
        f_ = popen(("echo $$; exec timeout 30 " + cmd + " >" + log + " 2>&1").c_str(), "r");
        char line[32] = {};
        if (f_ && std::fgets(line, sizeof line, f_))
            pid_ = std::atoi(line);
    }
    ~proxy_process() {
        if (pid_ > 0)
            (void)std::system(("kill -TERM " + std::to_string(pid_) + " 2>/dev/null").c_str());
        if (f_)
            pclose(f_);
    }

private:
    FILE *f_ = nullptr;
    int pid_ = 0;
};

int free_port() { return listener().port; }

bool wait_port(int port) {
    auto end = clk::now() + std::chrono::seconds(5);
    while (clk::now() < end) {
        net_err e{};
        if (os_socket_t s = sock_connect("127.0.0.1", port, 500, nullptr, &e)) {
            sock_tcp_close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Connects to the echo server through the proxy described by url and checks the tunnel.
std::string roundtrip(const std::string &url) {
    net_stream s{};
    if (net_open(&s, url.c_str(), 5000) != 0)
        return "net_open failed";
    std::string msg = "ping through proxy\n";
    char line[128] = {};
    std::string out = "write failed";
    if (net_write(&s, msg.data(), static_cast<int>(msg.size())) == static_cast<int>(msg.size()))
        out = net_gets(&s, line, sizeof line) > 0 ? line : "no echo";
    net_close(&s);
    return out;
}

// proxy_tcp_connect against a fake proxy of the given kind; the error text on failure.
std::string fake_connect(int type, int proxy_port, const char *host, const char *user = "",
                         const char *pwd = "", int target_port = 8080) {
    sock_cli_opts o{};
    o.timeout_ms = 2000;
    o.proxy.type = type;
    pal_strlcpy(o.proxy.host, "127.0.0.1");
    o.proxy.port = proxy_port;
    pal_strlcpy(o.proxy.user, user);
    pal_strlcpy(o.proxy.pwd, pwd);
    net_err e{};
    os_socket_t s = proxy_tcp_connect(host, target_port, &o, &e);
    EXPECT_EQ(o.proxy.type, type);  // restored for the caller
    if (s) {
        sock_tcp_close(s);
        return "ok";
    }
    return net_err_text(&e);
}

class ProxyEnv : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("NV_PROXY_FILE");
        dir = make_temp_dir();
    }
    void TearDown() override {
        unsetenv("http_proxy");
        unsetenv("NV_PROXY_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string &name) const { return (dir / name).string(); }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name)) << text;
    }
    std::filesystem::path dir;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Choosing the proxy.

TEST_F(ProxyEnv, NoProxyAnywhereMeansDirect) {
    net_proxy p{};
    net_err e{};
    EXPECT_EQ(conf_proxy_get("", "", &p, &e), 1);
    EXPECT_EQ(p.type, NET_PROXY_NONE);
    echo_server echo;
    EXPECT_EQ(roundtrip("tcp://127.0.0.1:" + std::to_string(echo.port())), "ping through proxy");
}

TEST_F(ProxyEnv, ProxyUrlWinsAndIsChecked) {
    setenv("http_proxy", "http://10.0.0.1:3128", 1);
    net_proxy p{};
    net_err e{};
    ASSERT_EQ(conf_proxy_get("socks5://u%40x:p%3Aw@127.0.0.1:1080", "name", &p, &e), 0);
    EXPECT_EQ(p.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(p.proto, "socks5");
    EXPECT_STREQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 1080);
    EXPECT_STREQ(p.user, "u@x");
    EXPECT_STREQ(p.pwd, "p:w");
    EXPECT_EQ(conf_proxy_get("ftp://127.0.0.1:21", "", &p, &e), -1);
    EXPECT_STREQ(e.msg, "proxy protocol [ftp] Unsupported\n");
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(conf_proxy_get("HTTP://127.0.0.1:21", "", &p, &e), -1);
    EXPECT_STREQ(e.msg, "proxy protocol [HTTP] Unsupported\n");
    EXPECT_EQ(conf_proxy_get("socks4://127.0.0.1", "", &p, &e), -1);
    EXPECT_STREQ(e.msg, "proxy port is empty");
    EXPECT_EQ(p.type, NET_PROXY_NONE);
}

TEST_F(ProxyEnv, HttpProxyVariable) {
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    net_proxy p{};
    net_err e{};
    ASSERT_EQ(conf_proxy_get("", "", &p, &e), 0);
    EXPECT_EQ(p.type, NET_PROXY_HTTP);
    EXPECT_EQ(p.port, 3128);
    setenv("http_proxy", "http://127.0.0.1", 1);
    EXPECT_EQ(conf_proxy_get("", nullptr, &p, &e), -1);
    EXPECT_STREQ(e.msg, "proxy port is empty");
    EXPECT_EQ(e.code, -2);
}

TEST_F(ProxyEnv, NamedProxyFromTheProxyFile) {
    net_proxy p{};
    net_err e{};
    EXPECT_EQ(conf_proxy_get("", "corp", &p, &e), -1);
    EXPECT_STREQ(e.msg, "%NV_ENV_PROXY_FILE% Is NULL");
    write("proxy.ini",
          "[corp]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=bob\npwd=70403a77\n"
          "[odd]\nproto=http\nip=127.0.0.1\nport=1\nuser=u\npwd=707\n"
          "[nothex]\nproto=http\nip=127.0.0.1\nport=1\nuser=u\npwd=7g70\n"
          "[noip]\nproto=http\nport=8080\n"
          "[noport]\nproto=socks4\nip=127.0.0.1\n"
          "[badproto]\nproto=socks6\nip=127.0.0.1\nport=1\n");
    setenv("NV_PROXY_FILE", file("proxy.ini").c_str(), 1);
    ASSERT_EQ(conf_proxy_get("", "corp", &p, &e), 0) << e.msg;
    EXPECT_EQ(p.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 1080);
    EXPECT_STREQ(p.user, "bob");
    EXPECT_STREQ(p.pwd, "p@:w");
    struct {
        const char *name;
        const char *msg;
    } bad[] = {
        {"odd", "proxy pwd [707] invalid"},
        {"nothex", "proxy pwd [7g70] invalid"},
        {"noip", "proxy ip is empty"},
        {"noport", "proxy port is empty"},
        {"badproto", "proxy protocol [socks6] Unsupported\n"},
        {"absent", "proxy name [absent] does not exist"},
    };
    for (const auto &b : bad) {
        e = net_err{};
        EXPECT_EQ(conf_proxy_get("", b.name, &p, &e), -1) << b.name;
        EXPECT_STREQ(e.msg, b.msg);
        EXPECT_EQ(p.type, NET_PROXY_NONE);
    }
    setenv("NV_PROXY_FILE", file("missing.ini").c_str(), 1);
    EXPECT_EQ(conf_proxy_get("", "corp", &p, &e), -1);
    EXPECT_EQ(std::string(e.msg), "conf_load [" + file("missing.ini") + "] failed");
}

// ---------------------------------------------------------------------------------------
// Real proxies.

TEST_F(ProxyEnv, TinyproxyConnectWithAndWithoutBasicAuth) {
    echo_server echo;
    int open_port = free_port();
    int auth_port = free_port();
    auto conf = [&](int port, bool auth) {
        std::string name = "tp" + std::to_string(port) + ".conf";
        write(name, "Port " + std::to_string(port) +
                        "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\nAllow 127.0.0.1\n"
                        "LogLevel Info\n" +
                        (auth ? "BasicAuth alice s3cret\n" : ""));
        return file(name);
    };
    proxy_process open_tp("tinyproxy -d -c " + conf(open_port, false), file("tp1.log"));
    proxy_process auth_tp("tinyproxy -d -c " + conf(auth_port, true), file("tp2.log"));
    ASSERT_TRUE(wait_port(open_port) && wait_port(auth_port));
    std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(roundtrip(target + "?proxy_url=http://127.0.0.1:" + std::to_string(open_port)),
              "ping through proxy");
    EXPECT_EQ(roundtrip(target + "?proxy_url=http%3A%2F%2Falice%3As3cret%40127.0.0.1%3A" +
                        std::to_string(auth_port)),
              "ping through proxy");
    // The tunnel really ran through the proxy.
    std::string log;
    for (int i = 0; i < 20 && log.find("CONNECT 127.0.0.1:") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(file("tp1.log"));
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(echo.port())), std::string::npos)
        << log;
    EXPECT_EQ(fake_connect(NET_PROXY_HTTP, auth_port, "127.0.0.1", "alice", "wrong",
                           echo.port()),
              "proxy user or pwd error");
    EXPECT_EQ(fake_connect(NET_PROXY_HTTP, auth_port, "127.0.0.1", "", "", echo.port()),
              "proxy user or pwd error");
}

TEST_F(ProxyEnv, DanteSocks4AndSocks5) {
    echo_server echo;
    int port = free_port();
    write("danted.conf", "logoutput: " + file("danted.log") + "\ninternal: 127.0.0.1 port = " +
                             std::to_string(port) +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                             "user.privileged: root\nuser.unprivileged: nobody\n"
                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    proxy_process dante("danted -N 1 -f " + file("danted.conf"), file("danted.out"));
    ASSERT_TRUE(wait_port(port));
    std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
    std::string p = std::to_string(port);
    EXPECT_EQ(roundtrip(target + "?proxy_url=socks4://127.0.0.1:" + p), "ping through proxy");
    EXPECT_EQ(roundtrip(target + "?proxy_url=socks5://127.0.0.1:" + p), "ping through proxy");
    EXPECT_EQ(roundtrip("tcp://localhost:" + std::to_string(echo.port()) +
                        "?proxy_url=socks5://127.0.0.1:" + p),
              "ping through proxy");
    // A target where nobody listens: the proxy's refusal comes back as its message.
    int closed = free_port();
    EXPECT_EQ(roundtrip(target + "?proxy_url=socks5://127.0.0.1:" + std::to_string(closed)),
              "net_open failed");
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, port, "127.0.0.1", "", "", closed),
              "Connection refused!");
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, port, "127.0.0.1", "", "", closed),
              "proxy read return error");
}

TEST_F(ProxyEnv, MicrosocksSocks5WithUserAndPassword) {
    echo_server echo;
    int port = free_port();
    proxy_process ms("microsocks -i 127.0.0.1 -p " + std::to_string(port) +
                         " -u bob -P 'p@:w'",
                     file("ms.log"));
    ASSERT_TRUE(wait_port(port));
    write("proxy.ini", "[ms]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(port) +
                           "\nuser=bob\npwd=70403a77\n[msbad]\nproto=socks5\nip=127.0.0.1\n"
                           "port=" + std::to_string(port) + "\nuser=bob\npwd=7878\n");
    setenv("NV_PROXY_FILE", file("proxy.ini").c_str(), 1);
    std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(roundtrip(target + "?proxy=ms"), "ping through proxy");
    EXPECT_EQ(roundtrip(target + "?proxy=msbad"), "net_open failed");
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, port, "127.0.0.1", "bob", "xx", echo.port()),
              "Proxy password or user name error");
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, port, "127.0.0.1", "", "", echo.port()),
              "Proxy read return error");
}

// ---------------------------------------------------------------------------------------
// Scripted proxies: the bytes we send and every failure message.

TEST(ProxyHttp, RequestBytesAndReplies) {
    {
        fake_proxy fp({{0, "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\n\r\n\r\n"}});
        EXPECT_EQ(fake_connect(NET_PROXY_HTTP, fp.port(), "example.org", "Aladdin",
                               "open sesame"),
                  "ok");
        EXPECT_EQ(fp.received(), "CONNECT example.org:8080 HTTP/1.1\r\nHost: example.org:8080\r\n"
                                 "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    }
    {
        fake_proxy fp({{0, "HTTP/1.1 200 OK\r\n\r\n"}});
        EXPECT_EQ(fake_connect(NET_PROXY_HTTP, fp.port(), "::1"), "ok");
        EXPECT_EQ(fp.received(), "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
    }
    struct {
        const char *reply;
        const char *msg;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error"},
        {"HTTP/1.1 2", "proxy recv len error"},
        {"", "proxy recv len error"},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n", "proxy read return error"},  // header cut off
    };
    for (const auto &c : cases) {
        fake_proxy fp({{0, c.reply}});
        EXPECT_EQ(fake_connect(NET_PROXY_HTTP, fp.port(), "127.0.0.1"), c.msg) << c.reply;
    }
}

TEST(ProxyHttp, TunnelStartsRightAfterTheHeader) {
    fake_proxy fp({{0, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nTUNNEL"}});
    sock_cli_opts o{};
    o.timeout_ms = 2000;
    o.proxy.type = NET_PROXY_HTTP;
    pal_strlcpy(o.proxy.host, "127.0.0.1");
    o.proxy.port = fp.port();
    net_err e{};
    os_socket_t s = proxy_tcp_connect("127.0.0.1", 80, &o, &e);
    ASSERT_NE(s, 0u) << e.msg;
    EXPECT_EQ(recv_n(s, 6, 2000), "TUNNEL");
    sock_tcp_close(s);
}

TEST(ProxySocks4, RequestBytesAndReplies) {
    {
        fake_proxy fp({{13, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, fp.port(), "127.0.0.1", "user"), "ok");
        EXPECT_EQ(fp.received(), bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "user" + bytes({0}));
    }
    {
        // The all-ones address asks the proxy to resolve the name itself (SOCKS4a).
        fake_proxy fp({{25, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, fp.port(), "255.255.255.255"), "ok");
        EXPECT_EQ(fp.received(), bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1, 0}) + "255.255.255.255" +
                                     bytes({0}));
    }
    for (const std::string &reply :
         {bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}),
          bytes({0, 0x5A, 0}), std::string()}) {
        fake_proxy fp({{9, reply}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, fp.port(), "127.0.0.1"),
                  "proxy read return error");
    }
    fake_proxy fp({});
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, fp.port(), "::1"), "SOCK4 does not support IPv6");
    EXPECT_EQ(fp.received(), "");
    fake_proxy fp2({});
    EXPECT_EQ(fake_connect(NET_PROXY_SOCKS4, fp2.port(), "no-such-host.invalid"),
              "addrinfo_addr no-such-host.invalid error");
}

TEST(ProxySocks5, RequestBytes) {
    const std::string ok = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    {
        fake_proxy fp({{3, bytes({5, 0})}, {10, ok}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "127.0.0.1"), "ok");
        EXPECT_EQ(fp.received(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}));
    }
    {
        // With a user the proxy may still pick "no authentication".
        fake_proxy fp({{4, bytes({5, 0})}, {16, ok}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "localhost", "bob", "pw"), "ok");
        EXPECT_EQ(fp.received(),
                  bytes({5, 2, 0, 2, 5, 1, 0, 3, 9}) + "localhost" + bytes({0x1f, 0x90}));
    }
    {
        fake_proxy fp({{4, bytes({5, 2})}, {8, bytes({1, 0})}, {22, ok}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "::1", "bob", "pw"), "ok");
        std::string v6(16, '\0');
        v6[15] = 1;
        EXPECT_EQ(fp.received(), bytes({5, 2, 0, 2, 1, 3}) + "bob" + bytes({2}) + "pw" +
                                     bytes({5, 1, 0, 4}) + v6 + bytes({0x1f, 0x90}));
    }
    {
        // Bound address as a name: length byte, name, port.
        fake_proxy fp({{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3, 4}) + "abcd" + bytes({0, 1})}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "127.0.0.1"), "ok");
    }
}

TEST(ProxySocks5, FailureMessages) {
    const char *texts[] = {"General SOCKS server failure!",
                           "Connection not allowed by ruleset!",
                           "Network unreachable!",
                           "Host unreachable!",
                           "Connection refused!",
                           "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!",
                           "Address type not supported!",
                           "proxy unkown error: 9"};
    for (int code = 1; code <= 9; ++code) {
        fake_proxy fp({{3, bytes({5, 0})}, {10, bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0})}});
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "127.0.0.1"), texts[code - 1]);
    }
    struct {
        std::vector<fake_step> script;
        const char *user;
        const char *msg;
    } cases[] = {
        {{{3, bytes({5, 0xff})}}, "", "Proxy read return error"},
        {{{3, bytes({4, 0})}}, "", "Proxy read return error"},
        {{{3, bytes({5, 2})}}, "", "Proxy read return error"},  // a method we did not offer
        {{{3, bytes({5})}}, "", "Proxy read return error"},     // short, then closed
        {{{4, bytes({5, 2})}, {8, bytes({1, 1})}}, "bob", "Proxy password or user name error"},
        {{{4, bytes({5, 2})}, {8, ""}}, "bob", "Proxy password or user name error"},
        {{{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}}, "",
         "Proxy read return error"},  // unknown address type
        {{{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 0})}}, "", "Proxy read return error"},
        {{{3, bytes({5, 0})}, {10, bytes({5, 0})}}, "", "Proxy read return error"},
        {{{3, bytes({5, 0})}, {10, ""}}, "", "Proxy read return error"},
    };
    for (auto &c : cases) {
        fake_proxy fp(c.script);
        EXPECT_EQ(fake_connect(NET_PROXY_SOCKS5, fp.port(), "127.0.0.1", c.user, "pw"), c.msg);
    }
}

TEST(ProxyConnect, UnreachableProxyAndUnknownKind) {
    int port = free_port();
    EXPECT_NE(fake_connect(NET_PROXY_SOCKS5, port, "127.0.0.1"), "ok");
    fake_proxy fp({});
    EXPECT_EQ(fake_connect(7, fp.port(), "127.0.0.1"), "Unsupported proxy type=7");
}
