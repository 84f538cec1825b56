// build_request: a request from the application's parameter table.

#include "core/request.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>

#include "support/alloc_fault.h"
#include "base/log_lines.h"

namespace {

struct RequestDeleter {
    void operator()(SetupMessage *m) const { qd_setup_proto_req_free(m); }
};
using Request = std::unique_ptr<SetupMessage, RequestDeleter>;

struct TableDeleter {
    void operator()(qd_hash *t) const { qd_hash_destroy(t); }
};
using Table = std::unique_ptr<qd_hash, TableDeleter>;

const uint8_t k_mac[6] = {0x00, 0x0a, 0x0b, 0x45, 0x1d, 0xff};

void put(qd_hash *table, const char *key, const char *value)
{
    char *copy = strdup(value);
    ASSERT_EQ(0, qd_hash_insert(table, 1, key, copy, free));
}

// The payload text of a request as it would go on the wire.
std::string payload(SetupMessage *req)
{
    uint8_t buffer[QD_SETUP_DATAGRAM_MAX];
    int length = qd_setup_proto_encode(req, buffer);
    if (length < QD_SETUP_HEADER_LEN + 1)
        return "<encode failed>";
    return std::string(reinterpret_cast<char *>(buffer) + QD_SETUP_HEADER_LEN,
                       size_t(length - QD_SETUP_HEADER_LEN));
}

// The sequence number is not the C library's generator's: neither the
// clock nor a caller's own srandom() decides it, so nobody can work it out
// from the time of sending.  (The program's runs with a frozen clock are
// in the end-to-end tests.)
TEST(BuildRequestSeedTest, NumbersDoNotFollowTheGenerator)
{
    qd_log_set_all_levels(0);
    for (unsigned seed : {1u, 12345u, 999999u}) {
        SCOPED_TRACE(seed);
        srandom(seed);
        const uint32_t generator[2] = {uint32_t(random()), uint32_t(random())};
        srandom(seed);
        Request first(build_request(nullptr, k_mac, 0));
        srandom(seed);
        Request second(build_request(nullptr, k_mac, 0));
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_NE(first->seq, second->seq);
        EXPECT_NE(generator[0], first->seq);
        EXPECT_NE(generator[1], first->seq);
    }
}

class BuildRequestTest : public ::testing::Test {
protected:
    void SetUp() override { qd_log_set_all_levels(0); }
};

TEST_F(BuildRequestTest, AddressesMacWithCodeAndCopiesNothingWithoutTable)
{
    for (uint8_t code : {0, 1, 2}) {
        Request req(build_request(nullptr, k_mac, code));
        ASSERT_TRUE(req);
        EXPECT_EQ(0, memcmp(req->mac, k_mac, 6));
        EXPECT_EQ(code, req->code);
        EXPECT_EQ(std::string(1, '\0'), payload(req.get()));
    }
}

// The request carries the parameters in the application table's iteration
// order (buckets of a 19-bucket table, then insertion order inside one):
// gw was inserted before nm and both fall into the same bucket.
TEST_F(BuildRequestTest, CopiesParametersInTableOrder)
{
    Table params(qd_hash_create(20));
    ASSERT_TRUE(params);
    put(params.get(), "su", "super");
    put(params.get(), "supw", "secret");
    put(params.get(), "gw", "10.0.0.254");
    put(params.get(), "nm", "255.0.0.0");
    put(params.get(), "ipacp", "dhcp");
    put(params.get(), "ip", "10.0.0.7");
    put(params.get(), "supwnew", "");

    Request req(build_request(params.get(), k_mac, 1));
    ASSERT_TRUE(req);
    EXPECT_EQ(std::string("ip=10.0.0.7\ngw=10.0.0.254\nnm=255.0.0.0\n"
                          "su=super\nsupwnew=\nipacp=dhcp\nsupw=secret\n") +
                  '\0',
              payload(req.get()));
}

// The request holds copies: the application's table keeps its own values
// and the request survives the table.
TEST_F(BuildRequestTest, RequestOwnsCopiesAndLeavesTableAlone)
{
    Table params(qd_hash_create(20));
    ASSERT_TRUE(params);
    put(params.get(), "su", "admin");
    const char *before = static_cast<const char *>(qd_hash_get(params.get(), "su"));

    Request req(build_request(params.get(), k_mac, 0));
    ASSERT_TRUE(req);
    EXPECT_EQ(1u, qd_hash_count(params.get()));
    EXPECT_EQ(before, qd_hash_get(params.get(), "su"));
    const char *copied = qd_setup_proto_req_get(req.get(), "su");
    ASSERT_NE(nullptr, copied);
    EXPECT_NE(before, copied);

    params.reset();
    EXPECT_STREQ("admin", qd_setup_proto_req_get(req.get(), "su"));
}

// Each request has a new sequence number, a non-negative 31-bit value.
TEST_F(BuildRequestTest, EveryRequestGetsAFreshSequenceNumber)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 50; i++) {
        Request req(build_request(nullptr, k_mac, 0));
        ASSERT_TRUE(req);
        EXPECT_LT(req->seq, 0x80000000u);
        seen.insert(req->seq);
    }
    EXPECT_EQ(50u, seen.size());
}

// Whichever allocation fails (the message, its table, a parameter copy),
// there is no request, one log line says so - only when the application's
// log level admits errors - and nothing is left behind.
TEST(BuildRequestFailureTest, NoMemoryGivesNoRequestAndOneLogLine)
{
    QD_SKIP_WITHOUT_ALLOC_FAULT();
    Table params(qd_hash_create(20));
    ASSERT_TRUE(params);
    put(params.get(), "su", "super");
    put(params.get(), "supw", "secret");
    put(params.get(), "ip", "10.0.0.7");

    for (int level : {int(QD_LOG_ERR), 0}) {
        qd_log_set_all_levels(0);
        qd_log_set_level(QD_MOD_SETUP, level);
        unsigned failures = 0;
        for (unsigned n = 1; n < 100; n++) {
            LogLines log;
            LogLines::lines().reserve(8);
            long live = alloc_live();
            SetupMessage *req;
            bool fired;
            {
                AllocFault fault(n);
                req = build_request(params.get(), k_mac, 1);
                fired = fault.fired();
            }
            if (!fired) {
                ASSERT_NE(nullptr, req);
                EXPECT_STREQ("10.0.0.7", qd_setup_proto_req_get(req, "ip"));
                qd_setup_proto_req_free(req);
                break;
            }
            failures++;
            EXPECT_EQ(nullptr, req) << "allocation " << n;
            EXPECT_EQ(level ? 1 : 0, log.count("Cannot create request."))
                << "allocation " << n;
            EXPECT_EQ(level ? 1u : 0u, LogLines::lines().size()) << "allocation " << n;
            LogLines::lines().clear();
            EXPECT_EQ(live, alloc_live()) << "allocation " << n;
        }
        // the message itself and at least one parameter copy can fail
        EXPECT_GE(failures, 4u);
    }
    qd_log_set_all_levels(0);
}

} // namespace
