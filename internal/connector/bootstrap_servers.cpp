/*
 * Joins the two Kafka settings into one bootstrap.servers text in which each entry has a port
 * written out. The default port is checked first; then the list is cut at its commas, and each
 * entry is trimmed, split into host and port, checked and appended. The first bad entry ends the
 * work with an error, so a partial list is never returned. Until then the pieces are views into
 * the caller's text.
 */
#include "internal/connector/bootstrap_servers.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/config/config.h"

namespace riskd::connector {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsPort(std::string_view text) {
  // Five digits reach 99999 at most, so the sum cannot overflow. A sign or a space fails as a
  // non-digit; leading zeros pass.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A DNS name or an IPv4 address; the resolver says whether it exists.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

bool IsBracketedV6(std::string_view host) {
  // The shortest text that fits is "[::]". Only the characters are checked, not whether they form
  // an address.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

struct Entry {
  std::string_view host;
  std::string_view port;  // empty: kafka_port's
  // Tells "c:" from "c": the port is empty in both, but only the first is refused for it.
  bool has_port = false;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; an entry of any other
// shape (two colons outside brackets, a scheme) gives an empty host.
Entry SplitEntry(std::string_view entry) {
  // front() needs a non-empty entry; BootstrapServers turns empty ones away before calling.
  const size_t close = entry.front() == '[' ? entry.find(']') : std::string_view::npos;
  const size_t colon = entry.rfind(':');
  const bool bracketed = close != std::string_view::npos;
  // In "[::1]" the last colon (index 2) comes before the closing bracket (index 4), so it belongs
  // to the address and no port was given.
  if (colon == std::string_view::npos || (bracketed && colon < close)) return {entry, {}, false};
  const std::string_view host = entry.substr(0, colon);
  if (!bracketed && host.find(':') != std::string_view::npos) return {};
  return {host, entry.substr(colon + 1), true};
}

Status BadEntry(std::string_view endpoint, std::string_view entry, std::string_view why) {
  return Status::Error("kafka_endpoint " + std::string(endpoint) + ": \"" + std::string(entry) +
                       "\" " + std::string(why));
}

}  // namespace

Result<std::string> BootstrapServers(std::string_view endpoint, std::string_view port) {
  endpoint = Trimmed(endpoint);
  port = Trimmed(port);
  if (endpoint.empty()) {
    return Status::Error("kafka_endpoint: missing; it names the Kafka brokers (host[:port],...)");
  }
  if (port.empty()) return Status::Error("kafka_port: missing; it is the brokers' TLS port");
  if (!IsPort(port)) {
    return Status::Error("kafka_port " + std::string(port) + ": not a port number (1 to 65535)");
  }
  std::string servers;
  // With <= a trailing comma is still seen: for "a," start becomes 2, equal to the size, and one
  // more turn finds the empty entry. For "a" it becomes 2, past the size of 1, and the loop ends.
  for (size_t start = 0; start <= endpoint.size();) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string_view::npos) comma = endpoint.size();
    const std::string_view entry = Trimmed(endpoint.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) return BadEntry(endpoint, entry, "is an empty entry of the list");
    const Entry split = SplitEntry(entry);
    if (!IsHostName(split.host) && !IsBracketedV6(split.host)) {
      return BadEntry(endpoint, entry, "is not a host, host:port or [IPv6]:port");
    }
    if (split.has_port && !IsPort(split.port)) {
      return BadEntry(endpoint, entry, "does not end in a port number (1 to 65535)");
    }
    if (!servers.empty()) servers += ',';
    servers += split.host;
    servers += ':';
    servers += split.has_port ? split.port : port;
  }
  return servers;
}

std::string ConfiguredBootstrapServers() {
  const Result<std::string> servers =
      BootstrapServers(config::settingText("kafka_endpoint"), config::settingText("kafka_port"));
  if (servers.ok()) return servers.value();
  std::fprintf(stderr, "%s\n", servers.status().text().c_str());
  std::exit(2);
}

}  // namespace riskd::connector
