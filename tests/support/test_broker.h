// Facts about the test broker and the client certificate it trusts, shared
// by every test that starts riskd. The certificate files are made by
// testing/kafka and installed at the fixed paths riskd reads (/certs/...).
#pragma once

namespace riskd::testing {

inline constexpr char kBrokerHost[] = "127.0.0.1";
inline constexpr int kBrokerSslPort = 19093;        // TLS, client certificate required
inline constexpr int kBrokerPlaintextPort = 19092;  // for test producers only
inline constexpr int kBrokerControllerPort = 19094;
// Pass phrase of the throwaway client key made for tests.
inline constexpr char kClientKeyPassphrase[] = "riskd-test-passphrase";
inline constexpr char kTopic[] = "ENTITY_RISK_LEVEL";

}  // namespace riskd::testing
