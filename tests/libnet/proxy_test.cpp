// proxy_test.cpp - the proxy client: proxy choice (URL, named entry, environment), the
// handshakes through real proxies (tinyproxy, danted, microsocks) to a loopback echo
// server, and the bytes sent and every failure message against scripted fake proxies.
#include "net.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "net_test_util.h"

namespace {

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
            os_socket_t c = l_.accept(200);
            while (c && !stop_) {
                char buf[4096];
                int r = os_socket_recv(c, buf, sizeof buf);
                if (r > 0)
                    (void)send_all(c, std::string(buf, static_cast<size_t>(r)));
                else if (r < 0 || os_socket_error() == 0)
                    break;
                else
                    (void)os_socket_wait(c, OS_SOCKET_READ, 50);
            }
            if (c)
                os_socket_exit(c);
        }
    }
    raw_listener l_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// One scripted connection: for each step read `expect` bytes (0: an HTTP header up to its
// empty line), keep them, then send `reply`. Then the connection is closed.
struct fake_step {
    size_t expect;
    std::string reply;
};
class fake_proxy {
public:
    explicit fake_proxy(std::vector<fake_step> steps)
        : steps_(std::move(steps)), th_([this] { run(); }) {}
    ~fake_proxy() { (void)received(); }
    int port() const { return l_.port; }
    /// Everything the client sent, once the script has ended.
    std::string received() {
        if (th_.joinable())
            th_.join();
        return got_;
    }

private:
    void run() {
        os_socket_t c = l_.accept(5000);
        if (!c)
            return;
        for (const fake_step &st : steps_) {
            std::string part;
            while (st.expect == 0 && part.find("\r\n\r\n") == std::string::npos) {
                std::string b = recv_n(c, 1);
                if (b.empty())
                    break;
                part += b;
            }
            got_ += st.expect ? recv_n(c, st.expect) : part;
            (void)send_all(c, st.reply);
        }
        got_ += recv_n(c, 1, 100);  // anything more the client sends before it gives up
        os_socket_exit(c);
    }
    raw_listener l_;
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

// Runs a proxy program for the length of a test (output to log) and waits for its port.
class proxy_process {
public:
    proxy_process(const std::string &cmd, const std::string &log, int port) {
        f_ = popen(("echo $$; exec timeout 30 " + cmd + " >" + log + " 2>&1").c_str(), "r");
        char line[32] = {};
        if (f_ && std::fgets(line, sizeof line, f_))
            pid_ = std::atoi(line);
        up = wait_until(
            [port] {
                net_err e{};
                os_socket_t s = sock_connect("127.0.0.1", port, 500, nullptr, &e);
                sock_tcp_close(s);
                return s != 0;
            },
            5000);
    }
    ~proxy_process() {
        if (pid_ > 0)
            (void)std::system(("kill -TERM " + std::to_string(pid_) + " 2>/dev/null").c_str());
        if (f_)
            pclose(f_);
    }
    bool up = false;

private:
    FILE *f_ = nullptr;
    int pid_ = 0;
};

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

// proxy_tcp_connect through a proxy of the given kind: "ok" followed by the first `tunnel`
// bytes the tunnel delivers, or the error text.
std::string via(int type, int proxy_port, const char *host, const char *user = "",
                const char *pwd = "", int target_port = 8080, size_t tunnel = 0) {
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
    if (!s)
        return net_err_text(&e);
    std::string out = "ok" + (tunnel ? recv_n(s, tunnel, 2000) : "");
    sock_tcp_close(s);
    return out;
}

class ProxyEnv : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("http_proxy");
        unsetenv("NV_PROXY_FILE");
    }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(dir.file(name)) << text;
        return dir.file(name);
    }
    temp_dir dir;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Choosing the proxy.

TEST_F(ProxyEnv, ChoiceFromUrlProxyFileAndEnvironment) {
    net_proxy p{};
    net_err e{};
    EXPECT_EQ(conf_proxy_get("", "", &p, &e), 1);  // nothing anywhere: direct
    EXPECT_EQ(p.type, NET_PROXY_NONE);
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    ASSERT_EQ(conf_proxy_get("", "", &p, &e), 0);
    EXPECT_EQ(p.type, NET_PROXY_HTTP);
    EXPECT_EQ(p.port, 3128);
    // The URL wins over the name and the environment; its user and password are decoded.
    ASSERT_EQ(conf_proxy_get("socks5://u%40x:p%3Aw@127.0.0.1:1080", "name", &p, &e), 0);
    EXPECT_EQ(p.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(p.proto, "socks5");
    EXPECT_STREQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 1080);
    EXPECT_STREQ(p.user, "u@x");
    EXPECT_STREQ(p.pwd, "p:w");
    setenv("http_proxy", "http://127.0.0.1", 1);
    EXPECT_EQ(conf_proxy_get("", nullptr, &p, &e), -1);
    EXPECT_STREQ(e.msg, "proxy port is empty");
    unsetenv("http_proxy");
    EXPECT_EQ(conf_proxy_get("", "corp", &p, &e), -1);
    EXPECT_STREQ(e.msg, "%NV_ENV_PROXY_FILE% Is NULL");
    std::string ini = write(
        "proxy.ini", "[corp]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=bob\npwd=70403a77\n"
                     "[odd]\nproto=http\nip=127.0.0.1\nport=1\nuser=u\npwd=707\n"
                     "[nothex]\nproto=http\nip=127.0.0.1\nport=1\nuser=u\npwd=7g70\n"
                     "[noip]\nproto=http\nport=8080\n[noport]\nproto=socks4\nip=127.0.0.1\n"
                     "[badproto]\nproto=socks6\nip=127.0.0.1\nport=1\n");
    setenv("NV_PROXY_FILE", ini.c_str(), 1);
    ASSERT_EQ(conf_proxy_get("", "corp", &p, &e), 0) << e.msg;
    EXPECT_EQ(p.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 1080);
    EXPECT_STREQ(p.user, "bob");
    EXPECT_STREQ(p.pwd, "p@:w");  // hex in the file
    struct {
        const char *url, *name, *msg;
    } bad[] = {
        {"ftp://127.0.0.1:21", "", "proxy protocol [ftp] Unsupported\n"},
        {"HTTP://127.0.0.1:21", "", "proxy protocol [HTTP] Unsupported\n"},
        {"socks4://127.0.0.1", "", "proxy port is empty"},
        {"", "odd", "proxy pwd [707] invalid"},
        {"", "nothex", "proxy pwd [7g70] invalid"},
        {"", "noip", "proxy ip is empty"},
        {"", "noport", "proxy port is empty"},
        {"", "badproto", "proxy protocol [socks6] Unsupported\n"},
        {"", "absent", "proxy name [absent] does not exist"},
    };
    for (const auto &b : bad) {
        e = net_err{};
        EXPECT_EQ(conf_proxy_get(b.url, b.name, &p, &e), -1) << b.url << b.name;
        EXPECT_STREQ(e.msg, b.msg);
        EXPECT_EQ(e.code, -2) << b.msg;
        EXPECT_EQ(p.type, NET_PROXY_NONE) << b.msg;
    }
    setenv("NV_PROXY_FILE", dir.file("missing.ini").c_str(), 1);
    EXPECT_EQ(conf_proxy_get("", "corp", &p, &e), -1);
    EXPECT_EQ(std::string(e.msg), "conf_load [" + dir.file("missing.ini") + "] failed");
}

// ---------------------------------------------------------------------------------------
// Real proxies.

TEST_F(ProxyEnv, TinyproxyConnectWithAndWithoutBasicAuth) {
    echo_server echo;
    int open_port = free_port(), auth_port = free_port();
    auto conf = [&](int port, bool auth) {
        return write("tp" + std::to_string(port) + ".conf",
                     "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\nAllow 127.0.0.1\n"
                         "LogLevel Info\n" + (auth ? "BasicAuth alice s3cret\n" : ""));
    };
    proxy_process open_tp("tinyproxy -d -c " + conf(open_port, false), dir.file("tp1.log"),
                          open_port);
    proxy_process auth_tp("tinyproxy -d -c " + conf(auth_port, true), dir.file("tp2.log"),
                          auth_port);
    ASSERT_TRUE(open_tp.up && auth_tp.up);
    std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(roundtrip(target + "?proxy_url=http://127.0.0.1:" + std::to_string(open_port)),
              "ping through proxy");
    EXPECT_EQ(roundtrip(target + "?proxy_url=http%3A%2F%2Falice%3As3cret%40127.0.0.1%3A" +
                        std::to_string(auth_port)),
              "ping through proxy");
    // The tunnel really ran through the proxy.
    std::string want = "CONNECT 127.0.0.1:" + std::to_string(echo.port()), log;
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in(dir.file("tp1.log"));
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return log.find(want) != std::string::npos;
    })) << log;
    for (const char *pwd : {"wrong", ""})
        EXPECT_EQ(via(NET_PROXY_HTTP, auth_port, "127.0.0.1", *pwd ? "alice" : "", pwd,
                      echo.port()),
                  "proxy user or pwd error");
}

TEST_F(ProxyEnv, DanteSocks4AndSocks5) {
    echo_server echo;
    int port = free_port();
    std::string conf =
        write("danted.conf", "logoutput: " + dir.file("danted.log") +
                                 "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    proxy_process dante("danted -N 1 -f " + conf, dir.file("danted.out"), port);
    ASSERT_TRUE(dante.up);
    std::string p = std::to_string(port), e = std::to_string(echo.port());
    for (const std::string &url : {"127.0.0.1:" + e + "?proxy_url=socks4://",
                                   "127.0.0.1:" + e + "?proxy_url=socks5://",
                                   "localhost:" + e + "?proxy_url=socks5://"})
        EXPECT_EQ(roundtrip("tcp://" + url + "127.0.0.1:" + p), "ping through proxy") << url;
    // A target where nobody listens: the proxy's refusal comes back as its message.
    int closed = free_port();
    EXPECT_EQ(via(NET_PROXY_SOCKS5, port, "127.0.0.1", "", "", closed), "Connection refused!");
    EXPECT_EQ(via(NET_PROXY_SOCKS4, port, "127.0.0.1", "", "", closed), "proxy read return error");
}

TEST_F(ProxyEnv, MicrosocksSocks5WithUserAndPassword) {
    echo_server echo;
    int port = free_port();
    proxy_process ms("microsocks -i 127.0.0.1 -p " + std::to_string(port) + " -u bob -P 'p@:w'",
                     dir.file("ms.log"), port);
    ASSERT_TRUE(ms.up);
    std::string ini = write("proxy.ini", "[ms]\nproto=socks5\nip=127.0.0.1\nuser=bob\npwd=70403a77\n"
                                         "port=" + std::to_string(port) + "\n");
    setenv("NV_PROXY_FILE", ini.c_str(), 1);  // the password is hex in the file
    EXPECT_EQ(roundtrip("tcp://127.0.0.1:" + std::to_string(echo.port()) + "?proxy=ms"),
              "ping through proxy");
    EXPECT_EQ(via(NET_PROXY_SOCKS5, port, "127.0.0.1", "bob", "xx", echo.port()),
              "Proxy password or user name error");
    EXPECT_EQ(via(NET_PROXY_SOCKS5, port, "127.0.0.1", "", "", echo.port()),
              "Proxy read return error");
}

// ---------------------------------------------------------------------------------------
// Scripted proxies: the bytes we send and every failure message.

TEST(ProxyScripted, RequestBytesAndReplies) {
    const int H = NET_PROXY_HTTP, S4 = NET_PROXY_SOCKS4, S5 = NET_PROXY_SOCKS5;
    const std::string ok4 = bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
    const std::string ok5 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    const std::string v6 = std::string(15, '\0') + bytes({1});
    const char *fail4 = "proxy read return error", *fail5 = "Proxy read return error";
    const char *auth5 = "Proxy password or user name error";
    struct {
        int type;
        std::vector<fake_step> script;
        const char *host, *user, *pwd;
        std::string result, sent;  // sent: what the proxy must have got (empty: unchecked)
    } cases[] = {
        {H, {{0, "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\n\r\n\r\n"}}, "example.org",
         "Aladdin", "open sesame", "ok",
         "CONNECT example.org:8080 HTTP/1.1\r\nHost: example.org:8080\r\n"
         "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        {H, {{0, "HTTP/1.1 200 OK\r\n\r\n"}}, "::1", "", "", "ok",
         "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
        {H, {{0, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, "127.0.0.1", "", "",
         "proxy user or pwd error", ""},
        {H, {{0, "HTTP/1.1 502 Bad Gateway\r\n\r\n"}}, "127.0.0.1", "", "", fail4, ""},
        {H, {{0, "HTTP/1.1 2"}}, "127.0.0.1", "", "", "proxy recv len error", ""},
        {H, {{0, "HTTP/1.1 200 OK\r\nVia: x\r\n"}}, "127.0.0.1", "", "", fail4, ""},  // cut off
        {S4, {{13, ok4}}, "127.0.0.1", "user", "", "ok",
         bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "user" + bytes({0})},
        // The address 0.0.0.1 asks the proxy to resolve the name itself (SOCKS4a).
        {S4, {{25, ok4}}, "255.255.255.255", "", "", "ok",
         bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1, 0}) + "255.255.255.255" + bytes({0})},
        {S4, {{9, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1", "", "", fail4, ""},
        {S4, {{9, bytes({4, 0x5A, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1", "", "", fail4, ""},
        {S4, {{9, bytes({0, 0x5A, 0})}}, "127.0.0.1", "", "", fail4, ""},
        {S4, {{9, ""}}, "127.0.0.1", "", "", fail4, ""},
        {S5, {{3, bytes({5, 0})}, {10, ok5}}, "127.0.0.1", "", "", "ok",
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})},
        // With a user the proxy may still pick "no authentication".
        {S5, {{4, bytes({5, 0})}, {16, ok5}}, "localhost", "bob", "pw", "ok",
         bytes({5, 2, 0, 2, 5, 1, 0, 3, 9}) + "localhost" + bytes({0x1f, 0x90})},
        {S5, {{4, bytes({5, 2})}, {8, bytes({1, 0})}, {22, ok5}}, "::1", "bob", "pw", "ok",
         bytes({5, 2, 0, 2, 1, 3}) + "bob" + bytes({2}) + "pw" + bytes({5, 1, 0, 4}) + v6 +
             bytes({0x1f, 0x90})},
        // Bound address as a name: length byte, name, port.
        {S5, {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3, 4}) + "abcd" + bytes({0, 1})}},
         "127.0.0.1", "", "", "ok", ""},
        {S5, {{3, bytes({5, 0xff})}}, "127.0.0.1", "", "pw", fail5, ""},
        {S5, {{3, bytes({4, 0})}}, "127.0.0.1", "", "pw", fail5, ""},
        {S5, {{3, bytes({5, 2})}}, "127.0.0.1", "", "pw", fail5, ""},  // a method not offered
        {S5, {{3, bytes({5})}}, "127.0.0.1", "", "pw", fail5, ""},     // short, then closed
        {S5, {{4, bytes({5, 2})}, {8, bytes({1, 1})}}, "127.0.0.1", "bob", "pw", auth5, ""},
        {S5, {{4, bytes({5, 2})}, {8, ""}}, "127.0.0.1", "bob", "pw", auth5, ""},
        {S5, {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1", "",
         "pw", fail5, ""},  // unknown address type
        {S5, {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 0})}}, "127.0.0.1", "", "pw", fail5, ""},
        {S5, {{3, bytes({5, 0})}, {10, ""}}, "127.0.0.1", "", "pw", fail5, ""},
    };
    int row = 0;
    for (auto &c : cases) {
        fake_proxy fp(c.script);
        EXPECT_EQ(via(c.type, fp.port(), c.host, c.user, c.pwd), c.result) << "row " << row;
        if (!c.sent.empty()) {
            EXPECT_EQ(fp.received(), c.sent) << "row " << row;
        }
        row++;
    }
    // The tunnel starts right after the header.
    fake_proxy fp({{0, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nTUNNEL"}});
    EXPECT_EQ(via(H, fp.port(), "127.0.0.1", "", "", 80, 6), "okTUNNEL");
}

TEST(ProxyScripted, Socks5ReplyCodesAndRefusalsBeforeConnecting) {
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
        EXPECT_EQ(via(NET_PROXY_SOCKS5, fp.port(), "127.0.0.1"), texts[code - 1]);
    }
    // These fail before a byte goes out.
    auto refused = [](int type, const char *host, const char *msg) {
        raw_listener l;
        EXPECT_EQ(via(type, l.port, host), msg);
        os_socket_t c = l.accept(50);
        EXPECT_EQ(c ? recv_n(c, 1, 100) : "", "") << msg;
        if (c)
            os_socket_exit(c);
    };
    refused(NET_PROXY_SOCKS4, "::1", "SOCK4 does not support IPv6");
    refused(NET_PROXY_SOCKS4, "no-such-host.invalid", "addrinfo_addr no-such-host.invalid error");
    refused(7, "127.0.0.1", "Unsupported proxy type=7");
    EXPECT_NE(via(NET_PROXY_SOCKS5, free_port(), "127.0.0.1"), "ok");  // nobody listens
}
