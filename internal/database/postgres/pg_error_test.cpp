// Connection texts as records and error texts show them: no password, ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/database/postgres/pg_error.h"

namespace riskd::database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactedConninfo, EveryPasswordMaskedTheRestAsWritten) {
  const struct {
    const char* conninfo;
    const char* shown;
  } cases[] = {
      {"postgresql://riskd:s3cret@db.example:5432/risk?sslmode=verify-full",
       "postgresql://riskd:***@db.example:5432/risk?sslmode=verify-full"},
      {"postgres://riskd@db/risk", "postgres://riskd@db/risk"},
      {"postgresql://db/risk?user=riskd&password=s3cret&sslmode=require",
       "postgresql://db/risk?user=riskd&password=***&sslmode=require"},
      {"postgresql://db/risk?password=s3cret", "postgresql://db/risk?password=***"},
      {"postgresql://riskd:p%40ss@h1:5432,h2:5432/risk", "postgresql://riskd:***@h1:5432,h2:5432/risk"},
      // An '@' in the password is the last one before the host.
      {"postgresql://riskd:a@b@db/risk", "postgresql://riskd:***@db/risk"},
      // A password with an unencoded '/', '?' or '@' beyond the host:
      // everything up to the last '@' goes.
      {"postgresql://riskd:pa/ss@127.0.0.1:19432/risk", "postgresql://***@127.0.0.1:19432/risk"},
      {"postgresql://riskd:pa?ss@db/risk", "postgresql://***@db/risk"},
      {"postgresql://riskd:p/a@s@db:1/risk?sslmode=require", "postgresql://***@db:1/risk?sslmode=require"},
      {"postgresql://", "postgresql://"},
      {"host=db user=riskd password=s3cret dbname=risk", "host=db user=riskd password=*** dbname=risk"},
      {"host=db password = 's 3\\' x' dbname=risk", "host=db password = *** dbname=risk"},
      {"password=", "password=***"},
      {"host=db", "host=db"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedConninfo(c.conninfo), c.shown) << c.conninfo;
}

TEST(ConninfoParseError, OkForWhatLibpqTakesReasonWithoutPasswordOtherwise) {
  EXPECT_TRUE(ConninfoParseError("postgresql://riskd:pw@db:5432/risk?sslmode=verify-full").ok());
  EXPECT_TRUE(ConninfoParseError("host=db dbname=risk").ok());
  // libpq looks past a '?' for the '@': the password is "pw?d".
  EXPECT_TRUE(ConninfoParseError("postgresql://riskd:pw?d@db/risk").ok());
  // Several hosts, each with its port or the default one.
  EXPECT_TRUE(ConninfoParseError("postgresql://riskd:pw@h1:5432,h2/risk").ok());
  EXPECT_TRUE(ConninfoParseError("host=h1,h2 port=5432, dbname=risk").ok());
  for (const char* refused : {"postgresql://riskd:sec%ZZret@db/risk", "postgresql://db/risk?bogus=1",
                              "host=db nonsense", "postgresql://[::1/risk",
                              // Read by libpq as host "riskd", port "sec".
                              "postgresql://riskd:sec/ret@db:5432/risk",
                              "host=db port=sec,5432"}) {
    const Status status = ConninfoParseError(refused);
    ASSERT_FALSE(status.ok()) << refused;
    EXPECT_FALSE(status.text().empty());
    EXPECT_THAT(status.text(), Not(HasSubstr("sec"))) << status.text();
    EXPECT_THAT(status.text(), Not(HasSubstr("ret"))) << status.text();
  }
}

}  // namespace
}  // namespace riskd::database
