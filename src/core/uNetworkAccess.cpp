/*
 * Classifies host strings as loopback or wildcard, keeps the hosts the user consented to open the
 * server on, and stores that list and the RequireApiKey choice in config.ini. Hosts are compared
 * after trimming and ASCII lower-casing. Loopback hosts pass without ever entering the list.
 * Reading rebuilds OpenHosts through Allow, so entries from the file are normalised and duplicates
 * dropped; writing rewrites the numbered keys and removes those past the list's end.
 */
#include "core/uNetworkAccess.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/uIniFile.h"
#include "core/uText.h"

namespace {

constexpr const char* kParams = "Params";
constexpr const char* kRequireKey = "RequireApiKey";
constexpr const char* kOpenSection = "AccessoRete";
constexpr const char* kOpenKey = "Indirizzo";

// Strips IPv6 brackets so that "[::1]" can be parsed as an address.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Hosts compare as the engine resolves them: names without regard to letter case.
std::string Normal(const std::string& host) { return ToLowerAscii(Trim(host)); }

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  const std::string bare = Unbracketed(Normal(host));
  if (bare == "localhost" || bare.ends_with(".sock")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsWildcardHost(const std::string& host) {
  // Trimmed but not lower-cased: none of the wildcard forms contain letters.
  const std::string bare = Unbracketed(Trim(host));
  return bare.empty() || bare == "0.0.0.0" || bare == "::";
}

bool TNetworkAccess::KeyRequiredFor(const std::string& host) const {
  return RequireApiKey.value_or(!IsLoopbackHost(host));
}

bool IsAgreedHost(const std::vector<std::string>& agreed, const std::string& host) {
  // Loopback always counts as agreed, so AgreeHost never stores it.
  if (IsLoopbackHost(host)) return true;
  return std::find(agreed.begin(), agreed.end(), Normal(host)) != agreed.end();
}

void AgreeHost(std::vector<std::string>& agreed, const std::string& host) {
  // Blank hosts and hosts already agreed are skipped; the normalised form is what is stored.
  if (!Trim(host).empty() && !IsAgreedHost(agreed, host)) agreed.push_back(Normal(host));
}

void WithdrawHost(std::vector<std::string>& agreed, const std::string& host) {
  std::erase(agreed, Normal(host));
}

bool TNetworkAccess::MayListenOn(const std::string& host) const {
  return IsAgreedHost(OpenHosts, host);
}

void TNetworkAccess::Allow(const std::string& host) { AgreeHost(OpenHosts, host); }

void TNetworkAccess::Withdraw(const std::string& host) { WithdrawHost(OpenHosts, host); }

std::vector<std::string> ReadNetworkAccess(const TIniFile& ini, TNetworkAccess& access) {
  std::vector<std::string> problems;
  if (const auto text = ini.ReadValue(kParams, kRequireKey)) {
    // Only exactly "1" or "0" is accepted; "true" adds a problem message and leaves RequireApiKey
    // as it was.
    if (*text == "1" || *text == "0")
      access.RequireApiKey = *text == "1";
    else
      problems.push_back(std::string("Valore non valido in config.ini: ") + kRequireKey + "=" +
                         *text + " (resta la scelta predefinita).");
  }
  // The file's list replaces the one in memory rather than being added to it.
  access.OpenHosts.clear();
  for (const std::string& host : ini.ReadList(kOpenSection, kOpenKey)) access.Allow(host);
  return problems;
}

void WriteNetworkAccess(TIniFile& ini, const TNetworkAccess& access) {
  // An unset choice deletes the key, so the default applies on the next read.
  if (access.RequireApiKey)
    ini.WriteString(kParams, kRequireKey, *access.RequireApiKey ? "1" : "0");
  else
    ini.DeleteKey(kParams, kRequireKey);
  // A withdrawn address leaves no key behind it.
  ini.WriteList(kOpenSection, kOpenKey, access.OpenHosts);
}
