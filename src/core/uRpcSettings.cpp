/*
 * Reads and writes the multi-PC settings in config.ini and parses worker addresses.
 * ParseRpcWorkerAddress splits a host from a port, either from brackets or at a single colon, and
 * admits only a fixed set of host characters. ReadRpcSettings uses it for each worker list entry
 * and for the share address; a rejected value is reported and its field keeps the previous value.
 * WriteRpcSettings writes the list back in the form the reader takes, and writes the share section
 * only once it is in use. Share consents go through AgreeHost, WithdrawHost and IsAgreedHost.
 */
#include "core/uRpcSettings.h"

#include <algorithm>

#include "core/uIniFile.h"
#include "core/uNetworkAccess.h"
#include "core/uText.h"

namespace {

constexpr const char* kWorkersSection = "PCRemoti";
constexpr const char* kWorkerKey = "PC";
constexpr const char* kShareSection = "Condivisione";
constexpr const char* kConsentKey = "Consenso";

// ':' is allowed because a bracketed IPv6 host keeps its colons.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':';
}

std::optional<int32_t> PortOf(const std::string& text) {
  // At most five digits and no sign or blank, so std::stoi cannot overflow. "0" or "70000" then
  // fail the range check.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<TRpcWorkerAddress> ParseRpcWorkerAddress(const std::string& text) {
  const std::string trimmed = Trim(text);
  TRpcWorkerAddress address;
  std::string host = trimmed;
  std::string port;
  // "[fe80::1]:50052" gives host "fe80::1" and port "50052". "[fe80::1]" alone keeps the default
  // port, and anything but ':' after ']' is refused.
  if (!trimmed.empty() && trimmed.front() == '[') {
    const auto close = trimmed.find(']');
    if (close == std::string::npos) return std::nullopt;
    // close is at least 1 here since the text starts with '['. "[]" gives an empty host, which is
    // refused below.
    host = trimmed.substr(1, close - 1);
    const std::string rest = trimmed.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = trimmed.rfind(':'); colon != std::string::npos) {
    // "fe80::1" has more than one colon, so it is refused rather than split at the last one.
    if (trimmed.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs []
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // The host goes into a command line: never anything an option could be made of.
  if (host.empty() || host.front() == '-' || !std::all_of(host.begin(), host.end(), IsHostChar))
    return std::nullopt;
  address.Host = host;
  // Without port text, the struct's kDefaultRpcPort stays.
  if (!port.empty()) {
    const auto number = PortOf(port);
    if (!number) return std::nullopt;
    address.Port = *number;
  }
  return address;
}

bool TRpcSettings::MayShareOn(const std::string& host) const {
  return IsAgreedHost(ShareConsents, host);
}

void TRpcSettings::AllowShare(const std::string& host) { AgreeHost(ShareConsents, host); }

void TRpcSettings::WithdrawShare(const std::string& host) { WithdrawHost(ShareConsents, host); }

std::vector<TRpcWorkerAddress> TRpcSettings::UsedWorkers() const {
  std::vector<TRpcWorkerAddress> used;
  for (const TRpcWorkerAddress& worker : Workers)
    if (worker.Used) used.push_back(worker);
  return used;
}

std::vector<std::string> ReadRpcSettings(const TIniFile& ini, TRpcSettings& settings) {
  std::vector<std::string> problems;
  // bad only records the message. Each caller skips the assignment, so the field keeps what it
  // had.
  const auto bad = [&](const std::string& key, const std::string& value) {
    problems.push_back("Valore non valido in config.ini: " + key + "=" + value +
                       " (resta com'era).");
  };
  // The worker list is rebuilt from the file, so an entry that fails to parse is left out of it.
  settings.Workers.clear();
  int number = 0;
  for (const std::string& value : ini.ReadList(kWorkersSection, kWorkerKey)) {
    // The name in a message is the worker key plus the entry's 1-based position in the list.
    const std::string key = kWorkerKey + std::to_string(++number);
    // "host:port,1": the tick after the comma.
    const auto comma = value.rfind(',');
    auto worker = ParseRpcWorkerAddress(value.substr(0, comma));
    const std::string tick = comma == std::string::npos ? "1" : Trim(value.substr(comma + 1));
    if (!worker || (tick != "0" && tick != "1")) {
      bad(key, value);
      continue;
    }
    worker->Used = tick == "1";
    settings.Workers.push_back(*worker);
  }
  if (const auto host = ini.ReadValue(kShareSection, "Indirizzo")) {
    // The share address must be a bare host. Text with ':', whether a port or an IPv6 address, is
    // refused, so the port comes only from "Porta".
    if (const auto parsed = ParseRpcWorkerAddress(*host);
        parsed && parsed->Port == kDefaultRpcPort && host->find(':') == std::string::npos)
      settings.ShareHost = parsed->Host;
    else
      bad("Indirizzo", *host);
  }
  if (const auto port = ini.ReadValue(kShareSection, "Porta")) {
    if (const auto number = PortOf(Trim(*port)))
      settings.SharePort = *number;
    else
      bad("Porta", *port);
  }
  if (const auto threads = ini.ReadValue(kShareSection, "Thread")) {
    const std::string text = Trim(*threads);
    // Fewer than five digits caps the count at 9999 and keeps std::stoi in range.
    if (!text.empty() && text.size() < 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      settings.ShareThreads = std::stoi(text);
    else
      bad("Thread", *threads);
  }
  if (const auto cache = ini.ReadValue(kShareSection, "Cache")) {
    // Only exactly "0" or "1" is accepted.
    if (*cache == "0" || *cache == "1")
      settings.ShareCache = *cache == "1";
    else
      bad("Cache", *cache);
  }
  // Each consent goes through AllowShare, as when the user agrees to it.
  settings.ShareConsents.clear();
  for (const std::string& host : ini.ReadList(kShareSection, kConsentKey))
    settings.AllowShare(host);
  return problems;
}

void WriteRpcSettings(TIniFile& ini, const TRpcSettings& settings) {
  std::vector<std::string> workers;
  for (const TRpcWorkerAddress& worker : settings.Workers)
    workers.push_back((worker.Host.find(':') != std::string::npos
                           ? "[" + worker.Host + "]:" + std::to_string(worker.Port)
                           : worker.Text()) +
                      (worker.Used ? ",1" : ",0"));
  ini.WriteList(kWorkersSection, kWorkerKey, workers);
  // A PC that never shared keeps the file it had: the section appears once used.
  const TRpcSettings defaults;
  const bool used = settings.ShareHost != defaults.ShareHost ||
                    settings.SharePort != defaults.SharePort ||
                    settings.ShareThreads != defaults.ShareThreads ||
                    settings.ShareCache != defaults.ShareCache ||
                    ini.ReadValue(kShareSection, "Indirizzo").has_value();
  if (used) {
    ini.WriteString(kShareSection, "Indirizzo", settings.ShareHost);
    ini.WriteString(kShareSection, "Porta", std::to_string(settings.SharePort));
    ini.WriteString(kShareSection, "Thread", std::to_string(settings.ShareThreads));
    ini.WriteString(kShareSection, "Cache", settings.ShareCache ? "1" : "0");
  }
  // The consent list is written whether or not the share section is in use.
  ini.WriteList(kShareSection, kConsentKey, settings.ShareConsents);
}
