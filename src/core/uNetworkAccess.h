#pragma once
// Which addresses the user opened the server on, and whether other programs must send
// the access key: kept in config.ini ("RequireApiKey" under [Params], one "IndirizzoN"
// per consented address under [AccessoRete]).

#include <optional>
#include <string>
#include <vector>

class TIniFile;

// An address only this machine can reach: 127.0.0.0/8, ::1 (bracketed or not),
// "localhost", or a Unix socket path (a host ending in ".sock", which the engine listens
// on instead of a port).
bool IsLoopbackHost(const std::string& host);
// 0.0.0.0, "::" or empty: every address of this machine.
bool IsWildcardHost(const std::string& host);

// The addresses a user agreed to open something on, as typed (blanks and letter case
// aside), in the order agreed. Loopback needs no consent and is never kept.
bool IsAgreedHost(const std::vector<std::string>& agreed, const std::string& host);
void AgreeHost(std::vector<std::string>& agreed, const std::string& host);
void WithdrawHost(std::vector<std::string>& agreed, const std::string& host);

struct TNetworkAccess {
  // The user's choice; unset: required for a host beyond loopback only.
  std::optional<bool> RequireApiKey;
  // The hosts the user agreed to open the server on, as typed (blanks and letter case
  // aside), in the order agreed.
  std::vector<std::string> OpenHosts;

  bool KeyRequiredFor(const std::string& host) const;
  // Loopback, or a host the user agreed to.
  bool MayListenOn(const std::string& host) const;
  void Allow(const std::string& host);
  void Withdraw(const std::string& host);
};

// Reads the settings into `access`; a bad value keeps the field and is named in the list.
std::vector<std::string> ReadNetworkAccess(const TIniFile& ini, TNetworkAccess& access);
void WriteNetworkAccess(TIniFile& ini, const TNetworkAccess& access);
