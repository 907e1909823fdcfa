// httpd_parse_test.cpp - reading a request without a connection: the request line, the
// headers, Basic credentials, the query, path cleaning and template expansion.
#include "httpd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
struct req_deleter {
    void operator()(httpd_request *r) const { httpd_req_free(r); }
};
using req_ptr = std::unique_ptr<httpd_request, req_deleter>;

/// A detached record that has parsed text (the result in *rc).
req_ptr parsed(const std::string &text, int *rc = nullptr) {
    req_ptr r(httpd_req_new_detached());
    int got = httpd_req_parse(r.get(), text.data(), text.size());
    if (rc != nullptr)
        *rc = got;
    return r;
}

std::string cleaned(std::string path) {
    httpd_clean_path(path.data());
    return path.c_str();
}

std::string expand(const httpd_request *r, const char *text, size_t cap = 70000) {
    std::vector<char> out(cap + 1, 'X');
    size_t n = httpd_expand(r, text, out.data(), cap);
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

/// raw in Base64, without padding.
std::string base64(const std::string &raw) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < raw.size(); i += 3) {
        unsigned v = unsigned(uint8_t(raw[i])) << 16;
        v |= i + 1 < raw.size() ? unsigned(uint8_t(raw[i + 1])) << 8 : 0;
        v |= i + 2 < raw.size() ? unsigned(uint8_t(raw[i + 2])) : 0;
        size_t chars = std::min<size_t>(raw.size() - i, 3) + 1;
        for (size_t k = 0; k < chars; k++)
            b64.push_back(abc[(v >> (18 - 6 * int(k))) & 63]);
    }
    return b64;
}
}  // namespace

TEST(HttpdCleanPath, DropsDoubleSlashesAndDotSegmentsWithoutClimbing) {
    const char *rows[][2] = {
        {"//cmd", "/cmd"},          {"/a////b", "/a/b"},       {"/./cmd", "/cmd"},
        {"/././x/./y", "/x/y"},     {"/.//./cmd", "/cmd"},     {"/a/../b", "/a/b"},
        {"/../../cmd", "/cmd"},     {"/x/..cmd", "/x/..cmd"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(cleaned(row[0]), row[1]) << row[0];
}

TEST(HttpdBase64, DecodesUpToTheFirstInvalidByteAndNeverPastCap) {
    struct {
        const char *in;
        size_t cap;
        std::string want;
    } rows[] = {
        {"dXNlcjpwYXNz", 63, "user:pass"},
        {"+/8=", 63, "\xfb\xff"},  // the standard alphabet's last two letters
        {"dXNlcjp!wYXNz", 63, "user:"},
        {"dXNlcjpwYXNz", 3, "use"},
    };
    for (const auto &row : rows) {
        unsigned char out[64];
        std::memset(out, 0x5a, sizeof out);
        size_t n = httpd_base64_decode(row.in, out, row.cap);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), row.want) << row.in;
        EXPECT_EQ(out[row.cap], 0x5a) << row.in;
    }
}

TEST(HttpdParse, RequestLineFields) {
    int rc = -1;
    req_ptr r = parsed("POST /a/b?x=1 HTTP/1.0\r\nHost: example:80\r\n\r\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(httpd_req_method(r.get()), HTTPD_METHOD_POST);
    EXPECT_STREQ(httpd_req_path(r.get()), "/a/b");
    EXPECT_STREQ(httpd_req_query(r.get()), "x=1");
    EXPECT_STREQ(httpd_req_host(r.get()), "example:80");
    EXPECT_EQ(httpd_req_protocol(r.get()), 1);
}

TEST(HttpdParse, LowerCaseGetIsAccepted) {
    int rc = -1;
    req_ptr r = parsed("get /cmd HTTP/1.1\r\n\r\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(httpd_req_method(r.get()), HTTPD_METHOD_GET);
    EXPECT_EQ(httpd_req_protocol(r.get()), 2);
}

TEST(HttpdParse, OtherMethodsFail) {
    for (const char *text : {"PUT /cmd HTTP/1.1\r\n\r\n", "GETX /cmd HTTP/1.1\r\n\r\n", ""}) {
        int rc = 0;
        req_ptr r = parsed(text, &rc);
        EXPECT_EQ(rc, -1) << text;
    }
}

TEST(HttpdParse, GetWithoutPathHasEmptyPath) {
    int rc = -1;
    req_ptr r = parsed("GET\r\n\r\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(httpd_req_path(r.get()), "");
}

TEST(HttpdParse, PathIsCleanedAndCut) {
    req_ptr r = parsed("GET //x/./y/../cmd HTTP/1.0\r\n\r\n");
    EXPECT_STREQ(httpd_req_path(r.get()), "/x/y/cmd");
    std::string long_path = "/" + std::string(70000, 'a');
    int rc = -1;
    r = parsed("GET " + long_path + " HTTP/1.0\r\nHost: h\r\n\r\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(httpd_req_path(r.get())), long_path.substr(0, 1023));
    EXPECT_STREQ(httpd_req_host(r.get()), "h");
}

TEST(HttpdParse, HeaderNamesIgnoreCase) {
    req_ptr r = parsed("GET / HTTP/1.1\r\nhOST: h1\r\naccept-encoding: gzip, deflate\r\n\r\n");
    EXPECT_STREQ(httpd_req_host(r.get()), "h1");
    EXPECT_TRUE(httpd_req_gzip(r.get()));
    r = parsed("GET / HTTP/1.1\r\nAccept-Encoding: deflate, gzip\r\n\r\n");
    EXPECT_FALSE(httpd_req_gzip(r.get()));
}

TEST(HttpdParse, HeadersEndAtTheEmptyLine) {
    req_ptr r = parsed("GET / HTTP/1.1\r\n\r\nHost: late\r\n\r\n");
    EXPECT_STREQ(httpd_req_host(r.get()), "");
}

TEST(HttpdParse, ByteAbove0x7fEndsALine) {
    // The line ends at the byte; the next line then reads as the header.
    req_ptr r = parsed("GET /cmd\xc3Host: hx\n\n");
    EXPECT_STREQ(httpd_req_path(r.get()), "/cmd");
    EXPECT_STREQ(httpd_req_host(r.get()), "hx");
}

TEST(HttpdParse, LongHeaderLineIsCut) {
    std::string value(70000, 'h');
    req_ptr r =
        parsed("GET / HTTP/1.1\r\nHost: " + value + "\r\nAuthorization: Basic YTpi\r\n\r\n");
    EXPECT_EQ(std::string(httpd_req_host(r.get())), value.substr(0, 1023));
    EXPECT_STREQ(httpd_req_user(r.get()), "a");
    EXPECT_STREQ(httpd_req_password(r.get()), "b");
}

TEST(HttpdParse, BasicCredentials) {
    struct {
        std::string header;
        std::string user, password;
        int cred_len;
    } rows[] = {
        {"Authorization: Basic YWxpY2U6czNjcmV0Ong=", "alice", "s3cret:x", 14},  // alice:s3cret:x
        {"authorization: Basic anVzdHVzZXI=", "justuser", "", 8},  // "justuser", no colon
        {"Authorization: basic YTpi", "", "", 0},  // the scheme's name is case-sensitive
        {"Authorization: Basic YWI6Y2Q*!!!", "ab", "cd", 5},  // "ab:cd", then garbage
        // Each part is cut to 127 bytes; the length counts all that was decoded.
        {"Authorization: Basic " + base64(std::string(300, 'a') + ":" + std::string(300, 'b')),
         std::string(127, 'a'), std::string(127, 'b'), 601},
    };
    for (const auto &row : rows) {
        req_ptr r = parsed("GET / HTTP/1.1\r\n" + row.header + "\r\n\r\n");
        EXPECT_EQ(httpd_req_user(r.get()), row.user) << row.header;
        EXPECT_EQ(httpd_req_password(r.get()), row.password) << row.header;
        EXPECT_EQ(httpd_req_cred_len(r.get()), row.cred_len) << row.header;
    }
}

TEST(HttpdQuery, DecodesValuesAndKeepsTheFirstOfARepeatedName) {
    struct {
        const char *query, *name, *want;  // want null: no such variable
    } rows[] = {
        {"command=show+info&sep=%3B&raw%20name=1", "command", "show info"},
        {"command=show+info&sep=%3B&raw%20name=1", "sep", ";"},
        {"command=show+info&sep=%3B&raw%20name=1", "raw%20name", "1"},  // names stay as sent
        {"a=%4&b=%zz1&c=50%&d=%", "a", "%4"},  // incomplete escapes stay as they are
        {"a=%4&b=%zz1&c=50%&d=%", "b", "%zz1"},
        {"a=%4&b=%zz1&c=50%&d=%", "c", "50%"},
        {"a=%4&b=%zz1&c=50%&d=%", "d", "%"},
        {"flag&x=1&tail", "flag", ""},  // a pair without '=' is empty, unless it is last
        {"flag&x=1&tail", "x", "1"},
        {"flag&x=1&tail", "tail", nullptr},
        {"v=first&v=second", "v", "first"},
    };
    for (const auto &row : rows) {
        req_ptr r = parsed(std::string("GET /cmd?") + row.query + " HTTP/1.1\r\n\r\n");
        const char *got = httpdGetVar(r.get(), row.name);
        if (row.want == nullptr)
            EXPECT_EQ(got, nullptr) << row.query << " " << row.name;
        else
            EXPECT_STREQ(got, row.want) << row.query << " " << row.name;
    }
}

TEST(HttpdQuery, ManyVariablesStayWithinTheQueryLimit) {
    std::string q;
    for (int i = 0; i < 2000; i++)
        q += "v" + std::to_string(i) + "=" + std::to_string(i) + "&";
    req_ptr r = parsed("GET /cmd?" + q + " HTTP/1.1\r\n\r\n");
    // The path with its query is at most 1023 bytes.
    EXPECT_EQ(std::string(httpd_req_query(r.get())), q.substr(0, 1023 - 5));
    EXPECT_STREQ(httpdGetVar(r.get(), "v0"), "0");
    EXPECT_STREQ(httpdGetVar(r.get(), "v100"), "100");
    EXPECT_EQ(httpdGetVar(r.get(), "v1999"), nullptr);
}

TEST(HttpdVars, LeadingBlanksOfNamesAreDropped) {
    req_ptr r(httpd_req_new_detached());
    httpdSetVar(r.get(), " \t name", "v");
    EXPECT_STREQ(httpdGetVar(r.get(), "name"), "v");
    EXPECT_EQ(httpdGetVar(r.get(), "unknown"), nullptr);
}

TEST(HttpdTemplate, ExpandsKnownNamesAndCutsAtTheCapacity) {
    req_ptr r(httpd_req_new_detached());
    const std::string long_name(79, 'n');
    for (const auto &[name, value] : {std::pair{"title", "T"}, {"token_value", "42"}, {"a", "A"},
                                      {"v", "0123456789"}, {long_name.c_str(), "V"}})
        httpdSetVar(r.get(), name, value);
    const std::string beyond_79 = "$" + long_name + "x";
    struct {
        const char *text;
        size_t cap;
        const char *want;
    } rows[] = {
        {"$title followed by $missing", 70000, "T followed by $missing"},  // missing stays text
        {"$title$title.$", 70000, "TT.$"},
        {"$titles", 70000, "$titles"},
        // Names are letters, digits and underscores, at most 79 of them.
        {"[$token_value][$a-b][$a.b]", 70000, "[42][A-b][A.b]"},
        {beyond_79.c_str(), 70000, "Vx"},
        {"ab$v$v", 8, "ab01234"},
        {"abcdefghij", 4, "abc"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(expand(r.get(), row.text, row.cap), row.want) << row.text;
    char one = 'X';
    EXPECT_EQ(httpd_expand(r.get(), "abc", &one, 1), 0u);
    EXPECT_EQ(one, '\0');
}

TEST(HttpdDetached, OutputFailsWithoutAConnection) {
    req_ptr r(httpd_req_new_detached());
    EXPECT_EQ(httpdEmitText(r.get(), "x"), -1);
    EXPECT_EQ(httpd_req_sent(r.get()), 1);
}
