// httpd_parse_test.cpp - reading a request without a connection: the request line, the
// headers, Basic credentials, the query, path cleaning and template expansion.
#include "httpd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
}  // namespace

TEST(HttpdCleanPath, CollapsesDoubleSlashes) {
    EXPECT_EQ(cleaned("//cmd"), "/cmd");
    EXPECT_EQ(cleaned("/a////b"), "/a/b");
}

TEST(HttpdCleanPath, DropsDotSegments) {
    EXPECT_EQ(cleaned("/./cmd"), "/cmd");
    EXPECT_EQ(cleaned("/././x/./y"), "/x/y");
    EXPECT_EQ(cleaned("/.//./cmd"), "/cmd");
}

TEST(HttpdCleanPath, DropsParentSegmentsWithoutClimbing) {
    EXPECT_EQ(cleaned("/a/../b"), "/a/b");
    EXPECT_EQ(cleaned("/../../cmd"), "/cmd");
    EXPECT_EQ(cleaned("/x/..cmd"), "/x/..cmd");
}

TEST(HttpdBase64, DecodesStandardAlphabet) {
    unsigned char out[64];
    size_t n = httpd_base64_decode("dXNlcjpwYXNz", out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "user:pass");
    n = httpd_base64_decode("+/8=", out, sizeof out);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0xfb);
    EXPECT_EQ(out[1], 0xff);
}

TEST(HttpdBase64, StopsAtTheFirstInvalidByte) {
    unsigned char out[64];
    size_t n = httpd_base64_decode("dXNlcjp!wYXNz", out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "user:");
}

TEST(HttpdBase64, NeverWritesPastCap) {
    unsigned char out[4] = {0, 0, 0, 0x5a};
    size_t n = httpd_base64_decode("dXNlcjpwYXNz", out, 3);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[3], 0x5a);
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
    int rc = 0;
    req_ptr r = parsed("PUT /cmd HTTP/1.1\r\n\r\n", &rc);
    EXPECT_EQ(rc, -1);
    r = parsed("GETX /cmd HTTP/1.1\r\n\r\n", &rc);
    EXPECT_EQ(rc, -1);
    r = parsed("", &rc);
    EXPECT_EQ(rc, -1);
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
    // "alice:s3cret:x"
    req_ptr r = parsed("GET / HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n\r\n");
    EXPECT_STREQ(httpd_req_user(r.get()), "alice");
    EXPECT_STREQ(httpd_req_password(r.get()), "s3cret:x");
    EXPECT_EQ(httpd_req_cred_len(r.get()), 14);
}

TEST(HttpdParse, BasicWithoutColonIsAllUser) {
    // "justuser"
    req_ptr r = parsed("GET / HTTP/1.1\r\nauthorization: Basic anVzdHVzZXI=\r\n\r\n");
    EXPECT_STREQ(httpd_req_user(r.get()), "justuser");
    EXPECT_STREQ(httpd_req_password(r.get()), "");
    EXPECT_EQ(httpd_req_cred_len(r.get()), 8);
}

TEST(HttpdParse, BasicSchemeIsCaseSensitive) {
    req_ptr r = parsed("GET / HTTP/1.1\r\nAuthorization: basic YTpi\r\n\r\n");
    EXPECT_STREQ(httpd_req_user(r.get()), "");
    EXPECT_EQ(httpd_req_cred_len(r.get()), 0);
}

TEST(HttpdParse, InvalidBase64DecodesAsFarAsValid) {
    // "ab:cd" then garbage.
    req_ptr r = parsed("GET / HTTP/1.1\r\nAuthorization: Basic YWI6Y2Q*!!!\r\n\r\n");
    EXPECT_STREQ(httpd_req_user(r.get()), "ab");
    EXPECT_STREQ(httpd_req_password(r.get()), "cd");
}

TEST(HttpdParse, LongCredentialsAreCut) {
    // 300 'a', ':', 300 'b' in Base64.
    std::string raw = std::string(300, 'a') + ":" + std::string(300, 'b');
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
    req_ptr r = parsed("GET / HTTP/1.1\r\nAuthorization: Basic " + b64 + "\r\n\r\n");
    EXPECT_EQ(std::string(httpd_req_user(r.get())), std::string(127, 'a'));
    EXPECT_EQ(std::string(httpd_req_password(r.get())), std::string(127, 'b'));
    EXPECT_EQ(httpd_req_cred_len(r.get()), 601);
}

TEST(HttpdQuery, DecodesPlusAndPercent) {
    req_ptr r = parsed("GET /cmd?command=show+info&sep=%3B&raw%20name=1 HTTP/1.1\r\n\r\n");
    EXPECT_STREQ(httpdGetVar(r.get(), "command"), "show info");
    EXPECT_STREQ(httpdGetVar(r.get(), "sep"), ";");
    EXPECT_STREQ(httpdGetVar(r.get(), "raw%20name"), "1");  // names stay as sent
}

TEST(HttpdQuery, IncompleteEscapesStayAsTheyAre) {
    req_ptr r = parsed("GET /cmd?a=%4&b=%zz1&c=50%&d=% HTTP/1.1\r\n\r\n");
    EXPECT_STREQ(httpdGetVar(r.get(), "a"), "%4");
    EXPECT_STREQ(httpdGetVar(r.get(), "b"), "%zz1");
    EXPECT_STREQ(httpdGetVar(r.get(), "c"), "50%");
    EXPECT_STREQ(httpdGetVar(r.get(), "d"), "%");
}

TEST(HttpdQuery, PairWithoutEqualsIsEmptyUnlessLast) {
    req_ptr r = parsed("GET /cmd?flag&x=1&tail HTTP/1.1\r\n\r\n");
    EXPECT_STREQ(httpdGetVar(r.get(), "flag"), "");
    EXPECT_STREQ(httpdGetVar(r.get(), "x"), "1");
    EXPECT_EQ(httpdGetVar(r.get(), "tail"), nullptr);
}

TEST(HttpdQuery, FirstValueOfARepeatedName) {
    req_ptr r = parsed("GET /cmd?v=first&v=second HTTP/1.1\r\n\r\n");
    EXPECT_STREQ(httpdGetVar(r.get(), "v"), "first");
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

TEST(HttpdTemplate, MissingVariableStaysAsText) {
    req_ptr r(httpd_req_new_detached());
    httpdSetVar(r.get(), "title", "T");
    EXPECT_EQ(expand(r.get(), "$title followed by $missing"), "T followed by $missing");
    EXPECT_EQ(expand(r.get(), "$title$title.$"), "TT.$");
    EXPECT_EQ(expand(r.get(), "$titles"), "$titles");
}

TEST(HttpdTemplate, NamesAreLettersDigitsAndUnderscores) {
    req_ptr r(httpd_req_new_detached());
    httpdSetVar(r.get(), "token_value", "42");
    httpdSetVar(r.get(), "a", "A");
    EXPECT_EQ(expand(r.get(), "[$token_value][$a-b][$a.b]"), "[42][A-b][A.b]");
}

TEST(HttpdTemplate, NamesBeyond79CharactersAreCut) {
    req_ptr r(httpd_req_new_detached());
    std::string name(79, 'n');
    httpdSetVar(r.get(), name.c_str(), "V");
    EXPECT_EQ(expand(r.get(), ("$" + name + "x").c_str()), "Vx");
}

TEST(HttpdTemplate, OutputIsCutAtItsCapacity) {
    req_ptr r(httpd_req_new_detached());
    httpdSetVar(r.get(), "v", "0123456789");
    EXPECT_EQ(expand(r.get(), "ab$v$v", 8), "ab01234");
    EXPECT_EQ(expand(r.get(), "abcdefghij", 4), "abc");
    char one = 'X';
    EXPECT_EQ(httpd_expand(r.get(), "abc", &one, 1), 0u);
    EXPECT_EQ(one, '\0');
}

TEST(HttpdDetached, OutputFailsWithoutAConnection) {
    req_ptr r(httpd_req_new_detached());
    EXPECT_EQ(httpdEmitText(r.get(), "x"), -1);
    EXPECT_EQ(httpd_req_sent(r.get()), 1);
}
