// The scoped transport guard on the Windows Filtering Platform: a dynamic session with
// one sublayer of the highest weight that permits exactly this program's SSTP TCP
// connection, IPv4-mapped traffic, loopback, the link's ICMPv6 control and DHCPv6, and
// blocks all other IPv6 in both directions. The session is dynamic: closing the engine handle, or
// the process ending, removes every object, so nothing needs crash recovery.
//
// fwpuclnt.dll is loaded from the system folder by name on first use and its procedures
// are found by name.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmtypes.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <rpc.h>
#include <sddl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Session means the guard itself is closed, unprepared or asked about another transport; filter
// means an object read back from the platform differs from its record.
const Error kErrSessionChanged = Error::New("IPv6 transport firewall session changed");
const Error kErrFilterChanged = Error::New("IPv6 transport filter identity or scope changed");

constexpr const wchar_t* kDisplayName = L"velorix IPv6 transport protection";
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kFilterDisabled = 0x00000020;  // FWPM_FILTER_FLAG_DISABLED
constexpr UINT32 kAuthnWinNT = 10;              // RPC_C_AUTHN_WINNT

// GUIDs from their text form ("4a72393b-319f-44bc-84c3-ba54dcb3b6b4").
GUID Guid(const char* text) {
  GUID g{};
  unsigned long d1 = 0;
  // %4x and %2x store a whole unsigned int, so the short and byte fields cannot be scanned into
  // directly. "4a72393b-319f-44bc-84c3-..." gives Data1 0x4a72393b, Data2 0x319f and Data4[0]
  // 0x84.
  unsigned int d2 = 0, d3 = 0, b[8] = {};
  std::sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
              &b[6], &b[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// The first layer authorizes outgoing connections, the second incoming ones. A filter acts at one
// layer, so each rule meant for both directions is added twice.
const GUID kLayerConnectV6 = Guid("4a72393b-319f-44bc-84c3-ba54dcb3b6b4");
const GUID kLayerRecvAcceptV6 = Guid("a3b42c97-9f04-4672-b87e-cee9c483257f");
const GUID kCondAppId = Guid("d78e1e87-8644-4ea5-9437-d809ecefc971");
const GUID kCondUserId = Guid("af043a0a-b34d-4f86-979c-c90371af6e66");
const GUID kCondProtocol = Guid("3971ef2b-623e-4f9a-8cb1-6e79b806b9a7");
const GUID kCondLocalAddress = Guid("d9ee00de-c1ef-4617-bfe3-ffd8f5a08957");
const GUID kCondRemoteAddress = Guid("b235ae9a-1d64-49b8-a44c-5ff3d9095045");
const GUID kCondLocalPort = Guid("0c1ba1af-5765-453f-af22-a8f791ac775b");
const GUID kCondRemotePort = Guid("c35a604d-d22b-4e1a-91b4-68f674ee674b");
const GUID kCondLocalInterface = Guid("4cd62a49-59c3-4969-b7f3-bda5d32890a4");
const GUID kCondFlags = Guid("632ce23b-5167-435c-86d7-e903684aa80c");  // FWPM_CONDITION_FLAGS

// The procedures of fwpuclnt.dll this guard calls, declared here (the mingw-w64 headers
// do not declare them for this target).
struct WfpApi {
  DWORD(WINAPI* EngineOpen)(const wchar_t*, UINT32, void*, const FWPM_SESSION0*, HANDLE*) = nullptr;
  DWORD(WINAPI* EngineClose)(HANDLE) = nullptr;
  DWORD(WINAPI* TransactionBegin)(HANDLE, UINT32) = nullptr;
  DWORD(WINAPI* TransactionCommit)(HANDLE) = nullptr;
  DWORD(WINAPI* SubLayerAdd)(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR) = nullptr;
  DWORD(WINAPI* FilterAdd)(HANDLE, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*) = nullptr;
  DWORD(WINAPI* FilterGetByKey)(HANDLE, const GUID*, FWPM_FILTER0**) = nullptr;
  DWORD(WINAPI* GetAppIdFromFileName)(const wchar_t*, FWP_BYTE_BLOB**) = nullptr;
  void(WINAPI* FreeMemory)(void**) = nullptr;
};

Error GuardWindowsError(DWORD code) { return Error::New(Sprintf("Windows error %d", static_cast<int>(code))); }

// "%s: %w" for a non-zero result of a filtering-platform procedure.
Error WfpResult(const char* procedure, DWORD rc) {
  if (rc == 0) return Error();
  return Errorf("%s: %w", procedure, GuardWindowsError(rc));
}

// The first call loads the library and later calls share its outcome, a failure included, so a
// failed load is not tried again in this process. Concurrent first callers wait in call_once. The
// table is static and the library is not unloaded here, which lets guards keep the returned
// pointer.
Result<const WfpApi*> Api() {
  static std::once_flag once;
  static WfpApi api;
  static Error failure;
  std::call_once(once, [] {
    HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      failure = Errorf("load fwpuclnt.dll: %w", GuardWindowsError(GetLastError()));
      return;
    }
    // Takes the procedure type from the slot it fills. Only the first missing name is kept as the
    // failure, though the remaining slots are still looked up.
    auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
      if (!slot && !failure) failure = Errorf("fwpuclnt.dll lacks %s", name);
    };
    find(api.EngineOpen, "FwpmEngineOpen0");
    find(api.EngineClose, "FwpmEngineClose0");
    find(api.TransactionBegin, "FwpmTransactionBegin0");
    find(api.TransactionCommit, "FwpmTransactionCommit0");
    find(api.SubLayerAdd, "FwpmSubLayerAdd0");
    find(api.FilterAdd, "FwpmFilterAdd0");
    find(api.FilterGetByKey, "FwpmFilterGetByKey0");
    find(api.GetAppIdFromFileName, "FwpmGetAppIdFromFileName0");
    find(api.FreeMemory, "FwpmFreeMemory0");
  });
  if (failure) return failure;
  return &api;
}

// What Add asked for, plus the id the engine gave back; Verify holds the engine's present state
// against it.
struct windowsTransportFilter {
  GUID key{};
  UINT64 id = 0;
  GUID layer{};
  UINT64 weight = 0;
  FWP_ACTION_TYPE action = 0;
  UINT32 conditions = 0;
};

// What Prepare needs to know about the adapter. The LUID identifies it in filter conditions, and 0
// is refused there.
struct windowsTransportLink {
  UINT64 luid = 0;
  std::vector<std::string> prefixes;
  std::string dhcpServer;  // empty when none
};

// The address in network byte order, as the platform's 16-byte conditions expect it. Text that
// does not parse leaves all bytes zero.
std::array<UINT8, 16> Bytes16(const std::string& text) {
  std::array<UINT8, 16> out{};
  if (auto ip = netaddr::ParseIPAddr(text)) std::memcpy(out.data(), ip->bytes.data(), 16);
  return out;
}

// Conditions with the storage their values point at; stable while the filter is added.
class Conditions {
 public:
  // Address and Prefix store pointers into values_, so a reallocation would leave earlier
  // conditions dangling. The largest user, the transport filter, takes two of the 16 places, one
  // for each address.
  Conditions() { values_.reserve(16); }
  // The blob stays the caller's and must live until the filter is added; the cast is there because
  // the platform's field is not const.
  void AppId(const FWP_BYTE_BLOB* blob) {
    Push(kCondAppId, FWP_BYTE_BLOB_TYPE).byteBlob = const_cast<FWP_BYTE_BLOB*>(blob);
  }
  void User(FWP_BYTE_BLOB* sd) { Push(kCondUserId, FWP_SECURITY_DESCRIPTOR_TYPE).sd = sd; }
  void U8(const GUID& field, UINT8 v) { Push(field, FWP_UINT8).uint8 = v; }
  void U16(const GUID& field, UINT16 v) { Push(field, FWP_UINT16).uint16 = v; }
  // The connection's flags include all of `flags` (FWP_CONDITION_FLAG_*).
  void FlagsSet(UINT32 flags) {
    Push(kCondFlags, FWP_UINT32).uint32 = flags;
    // Replaces the equality that Push sets: equality would fail as soon as the connection carried
    // one more flag than those asked for.
    list_.back().matchType = FWP_MATCH_FLAGS_ALL_SET;
  }
  // The platform takes 64-bit values by pointer, so the LUID must outlive the condition; callers
  // pass the guard's own member for that reason.
  void Interface(const UINT64* luid) { Push(kCondLocalInterface, FWP_UINT64).uint64 = const_cast<UINT64*>(luid); }
  void Address(const GUID& field, const std::string& text) {
    auto& v = values_.emplace_back();
    v.bytes = Bytes16(text);
    Push(field, FWP_BYTE_ARRAY16_TYPE).byteArray16 = reinterpret_cast<FWP_BYTE_ARRAY16*>(v.bytes.data());
  }
  // Tests the remote address at both layers, which is the destination of an outgoing packet and
  // the source of an incoming one.
  void Prefix(const std::string& text) {
    auto prefix = netaddr::ParseIPPrefix(text);
    auto& v = values_.emplace_back();
    if (prefix) {
      std::memcpy(v.mask.addr, prefix->addr.bytes.data(), 16);
      v.mask.prefixLength = static_cast<UINT8>(prefix->bits);
    }
    Push(kCondRemoteAddress, FWP_V6_ADDR_MASK).v6AddrMask = &v.mask;
  }
  FWPM_FILTER_CONDITION0* data() { return list_.data(); }
  UINT32 size() const { return static_cast<UINT32>(list_.size()); }

 private:
  struct Value {
    std::array<UINT8, 16> bytes{};
    FWP_V6_ADDR_AND_MASK mask{};
  };
  // A new equality condition on `field`; the caller fills the value of `type`.
  FWP_CONDITION_VALUE0& Push(const GUID& field, FWP_DATA_TYPE type) {
    // The returned reference points into list_, which may move on the next Push, so callers assign
    // the value at once.
    FWPM_FILTER_CONDITION0& c = list_.emplace_back();
    c.fieldKey = field;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = type;
    return c.conditionValue;
  }
  std::vector<Value> values_;  // reserved: pointers into it stay valid
  std::vector<FWPM_FILTER_CONDITION0> list_;
};

// Owns one engine session. The calls go Open, Prepare, Commit, Verify: Prepare leaves its
// transaction open, and Commit puts the filters in force. Verify can be repeated while the guard
// stands, and Close ends the protection.
class windowsTransportGuard : public legacyTransportGuard {
 public:
  windowsTransportGuard(const WfpApi* api, legacyIPv6Transport transport) : api_(api), transport_(std::move(transport)) {}

  // openTransportWFP: a fresh sublayer key and the engine of a dynamic session.
  Error Open() {
    // A key made for this guard keeps its filters apart from those of another instance, and Verify
    // checks that each filter still belongs to it.
    if (FAILED(CoCreateGuid(&sublayer_))) return Error::New("CoCreateGuid failed");
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(kDisplayName);
    session.flags = kSessionDynamic;
    // Limits the wait for another session's transaction to five seconds.
    session.txnWaitTimeoutInMSec = 5000;
    return WfpResult("FwpmEngineOpen0", api_->EngineOpen(nullptr, kAuthnWinNT, nullptr, &session, &engine_));
  }

  // On success the transaction stays open for Commit. On an error it also stays open, and the
  // caller has to Close the session to discard what was added.
  Error Prepare(const windowsTransportLink& link) {
    if (Error err = WfpResult("FwpmTransactionBegin0", api_->TransactionBegin(engine_, 0))) return err;
    if (link.luid == 0) return Error::New("IPv6 transport has no interface LUID");
    // Copied into the guard before any filter is built, because the interface conditions point at
    // this member and not at the caller's link.
    luid_ = link.luid;
    FWPM_SUBLAYER0 sub{};
    sub.subLayerKey = sublayer_;
    sub.displayData.name = const_cast<wchar_t*>(kDisplayName);
    // The largest value of a 16-bit weight, so this sublayer is evaluated ahead of those with a
    // lower one.
    sub.weight = 0xFFFF;
    if (Error err = WfpResult("FwpmSubLayerAdd0", api_->SubLayerAdd(engine_, &sub, nullptr))) return err;

    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return GuardWindowsError(GetLastError());
    FWP_BYTE_BLOB* app = nullptr;
    if (Error err = WfpResult("FwpmGetAppIdFromFileName0", api_->GetAppIdFromFileName(path, &app))) return err;
    Error err = AddTransportFilters(app);
    // Freed before the result is looked at, so success and failure both release it; the later
    // filters do not use this program's id.
    api_->FreeMemory(reinterpret_cast<void**>(&app));
    if (err) return err;
    if (Error e = AllowLinkControl(link)) return e;
    prepared_ = true;
    return Error();
  }

  // All filters take effect together, so there is no moment when the block stands without its
  // exceptions.
  Error Commit() { return WfpResult("FwpmTransactionCommit0", api_->TransactionCommit(engine_)); }

  // Looks up each recorded filter by key. One that can no longer be found comes back as the
  // platform's error, and one that is found but differs as kErrFilterChanged. The transport must
  // equal the one the guard was made for.
  Error Verify(const legacyIPv6Transport& transport) override {
    if (engine_ == nullptr || !prepared_ || !(transport == transport_)) return kErrSessionChanged;
    for (const windowsTransportFilter& f : filters_) {
      FWPM_FILTER0* read = nullptr;
      if (Error err = WfpResult("FwpmFilterGetByKey0", api_->FilterGetByKey(engine_, &f.key, &read))) return err;
      // Reduced to a bool first, so that the engine's copy can be freed before either return. A
      // filter that is present but disabled decides nothing, so it counts as changed.
      const bool same = IsEqualGUID(read->filterKey, f.key) && IsEqualGUID(read->layerKey, f.layer) &&
                        read->filterId == f.id && read->action.type == f.action &&
                        read->numFilterConditions == f.conditions && IsEqualGUID(read->subLayerKey, sublayer_) &&
                        (read->flags & kFilterDisabled) == 0;
      api_->FreeMemory(reinterpret_cast<void**>(&read));
      if (!same) return kErrFilterChanged;
    }
    return Error();
  }

  // A second call finds no engine and succeeds. When closing fails the handle is kept, so the call
  // can be repeated; after success the null handle makes Verify report a changed session.
  Error Close() override {
    if (engine_ == nullptr) return Error();
    if (Error err = WfpResult("FwpmEngineClose0", api_->EngineClose(engine_))) return err;
    engine_ = nullptr;
    return Error();
  }

 private:
  // Adds one filter to the open transaction under a fresh key, and records it only once the engine
  // has accepted it. `conditions` must stay alive during the call, since the filter points into
  // it.
  Error Add(const wchar_t* name, FWP_ACTION_TYPE action, UINT64 weight, Conditions& conditions, const GUID& layer) {
    windowsTransportFilter record;
    if (FAILED(CoCreateGuid(&record.key))) return Error::New("CoCreateGuid failed");
    FWPM_FILTER0 filter{};
    filter.filterKey = record.key;
    filter.displayData.name = const_cast<wchar_t*>(name);
    filter.layerKey = layer;
    filter.subLayerKey = sublayer_;
    // A 64-bit weight is passed by pointer, so it needs a variable that lives until FilterAdd
    // returns.
    UINT64 w = weight;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = &w;
    filter.numFilterConditions = conditions.size();
    // No conditions means the filter matches all traffic at its layer, which is what the block
    // filter relies on.
    filter.filterCondition = conditions.size() ? conditions.data() : nullptr;
    filter.action.type = action;
    UINT64 id = 0;
    DWORD rc = api_->FilterAdd(engine_, &filter, nullptr, &id);
    if (rc != 0) {
      // The name is wide for the platform but the error text is UTF-8: error 5 on the first filter
      // reads "velorix SSTP transport: Windows error 5".
      char narrow[128] = {};
      WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
      return Errorf("%s: %w", std::string(narrow), GuardWindowsError(rc));
    }
    record.id = id;
    record.layer = layer;
    record.weight = weight;
    record.action = action;
    record.conditions = conditions.size();
    filters_.push_back(record);
    return Error();
  }

  // Weights set the order inside the sublayer: 3 for the connection, 2 for the exceptions, 1 for
  // the block, and the heaviest match decides. Neighbour discovery matches at 2 and passes, while
  // a web connection to a global IPv6 address matches only at 1 and is blocked. An exception with
  // a weight below the block's would have no effect.
  Error AddTransportFilters(const FWP_BYTE_BLOB* app) {
    for (const GUID& layer : {kLayerConnectV6, kLayerRecvAcceptV6}) {
      // Conditions on different fields must all hold, so another program, or this one on another
      // port, does not match. They speak of local and remote, not source and destination, so the
      // same set serves both layers unswapped.
      Conditions t;
      t.AppId(app);
      t.U8(kCondProtocol, 6);
      t.Address(kCondLocalAddress, transport_.Local.Address);
      t.Address(kCondRemoteAddress, transport_.Remote.Address);
      t.U16(kCondLocalPort, transport_.Local.Port);
      t.U16(kCondRemotePort, transport_.Remote.Port);
      t.Interface(&luid_);
      if (Error err = Add(L"velorix SSTP transport", FWP_ACTION_PERMIT, 3, t, layer)) return err;
      Conditions mapped;
      // A dual-stack socket shows its IPv4 peers as ::ffff:a.b.c.d at the IPv6 layers; without
      // this permit the block would cut that IPv4 traffic.
      mapped.Prefix("::ffff:0.0.0.0/96");
      if (Error err = Add(L"velorix mapped IPv4 traffic", FWP_ACTION_PERMIT, 2, mapped, layer)) return err;
      // Loopback (::1, "localhost") never leaves the machine: blocking it would break
      // every local service while the guard stands.
      Conditions loopback;
      loopback.FlagsSet(FWP_CONDITION_FLAG_IS_LOOPBACK);
      if (Error err = Add(L"velorix IPv6 loopback", FWP_ACTION_PERMIT, 2, loopback, layer)) return err;
      // Left empty on purpose: the block takes whatever no heavier filter has matched.
      Conditions none;
      if (Error err = Add(L"velorix IPv6 bypass protection", FWP_ACTION_BLOCK, 1, none, layer)) return err;
    }
    return Error();
  }

  // Permits the ICMPv6 messages that keep the link usable. Without address resolution and router
  // messages the permitted TCP connection would lose its next hop. `n`, link-local plus the
  // neighbour prefixes, is shared with the DHCPv6 filters.
  Error AllowLinkControl(const windowsTransportLink& link) {
    std::vector<std::string> n = {"fe80::/10"};
    n.insert(n.end(), link.prefixes.begin(), link.prefixes.end());
    auto with = [&n](const char* extra) {
      std::vector<std::string> out = n;
      out.push_back(extra);
      return out;
    };
    // Each row is a message type, the layer for its direction and the far ends allowed. `with`
    // copies `n`, so an extra prefix such as "::/128" stays in its own row.
    struct Row {
      UINT16 type;
      const GUID* layer;
      std::vector<std::string> prefixes;
    } rows[] = {
        {133, &kLayerConnectV6, {"ff02::2/128"}},        {134, &kLayerRecvAcceptV6, {"fe80::/10"}},
        {135, &kLayerConnectV6, with("ff02::1:ff00:0/104")}, {135, &kLayerRecvAcceptV6, with("::/128")},
        {136, &kLayerConnectV6, with("ff02::1/128")},     {136, &kLayerRecvAcceptV6, n},
        {131, &kLayerConnectV6, {"ff02::1:ff00:0/104"}},   {132, &kLayerConnectV6, {"ff02::2/128"}},
        {143, &kLayerConnectV6, {"ff02::16/128"}},         {130, &kLayerRecvAcceptV6, {"fe80::/10"}},
    };
    for (const Row& row : rows) {
      // Each prefix gets its own filter: with one neighbour prefix the ten rows make 17 filters.
      for (const std::string& prefix : row.prefixes) {
        Conditions c;
        c.Interface(&luid_);
        c.Prefix(prefix);
        c.U8(kCondProtocol, 58);
        // For ICMPv6 the platform puts the message type in the local port field and the code in
        // the remote port field, hence a 16-bit type and a 0 here.
        c.U16(kCondLocalPort, row.type);
        c.U16(kCondRemotePort, 0);
        if (Error err = Add(L"velorix IPv6 link control", FWP_ACTION_PERMIT, 2, c, *row.layer)) return err;
      }
    }
    return AllowDHCPv6(link, n);
  }

  // Permits DHCPv6 for the system's client alone: svchost.exe by path, narrowed to the Dhcp
  // service by its SID, because many services share that executable. `prefixes` is a copy, so the
  // server's address can be appended.
  Error AllowDHCPv6(const windowsTransportLink& link, std::vector<std::string> prefixes) {
    wchar_t system[MAX_PATH] = {};
    if (GetSystemDirectoryW(system, MAX_PATH) == 0) return GuardWindowsError(GetLastError());
    std::wstring svchost = std::wstring(system) + L"\\svchost.exe";
    FWP_BYTE_BLOB* app = nullptr;
    if (Error err = WfpResult("FwpmGetAppIdFromFileName0", api_->GetAppIdFromFileName(svchost.c_str(), &app))) {
      return err;
    }
    // The lambda gathers its many early returns at one point, so the app id is freed on each of
    // them.
    Error err = [&]() -> Error {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sid_size = sizeof sid;
      wchar_t domain[256];
      DWORD domain_size = 256;
      SID_NAME_USE use;
      if (!LookupAccountNameW(nullptr, L"NT SERVICE\\Dhcp", sid, &sid_size, domain, &domain_size, &use)) {
        return GuardWindowsError(GetLastError());
      }
      wchar_t* sid_text = nullptr;
      if (!ConvertSidToStringSidW(sid, &sid_text)) return GuardWindowsError(GetLastError());
      // The user condition works as an access check. This descriptor is owned by SYSTEM and grants
      // the CC right to the Dhcp SID, so only a token holding that SID matches.
      std::wstring sddl = std::wstring(L"O:SYG:SYD:(A;;CC;;;") + sid_text + L")";
      LocalFree(sid_text);
      PSECURITY_DESCRIPTOR sd = nullptr;
      ULONG sd_size = 0;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &sd_size)) {
        return GuardWindowsError(GetLastError());
      }
      // Points at the descriptor without copying it, which is why sd is freed after the last
      // filter is added.
      FWP_BYTE_BLOB sd_blob{sd_size, static_cast<UINT8*>(sd)};
      auto dhcp = netaddr::ParseIPAddr(link.dhcpServer);
      // A server outside the neighbour prefixes needs its own entry: "2001:db8::5" adds
      // "2001:db8::5/128". The tests admit plain unicast IPv6 only; text that does not parse adds
      // nothing.
      if (dhcp && !dhcp->is4 && !dhcp->Is4In6() && !dhcp->IsUnspecified() && !dhcp->IsMulticast()) {
        dhcp->zone.clear();
        prefixes.push_back(netaddr::FormatIPAddr(*dhcp) + "/128");
      }
      Error result;
      for (const GUID* layer : {&kLayerConnectV6, &kLayerRecvAcceptV6}) {
        std::vector<std::string> targets = prefixes;
        // Clients send to this multicast group, but no reply has it as source, so the accept layer
        // leaves it out.
        if (layer == &kLayerConnectV6) targets.push_back("ff02::1:2/128");
        for (const std::string& prefix : targets) {
          Conditions c;
          c.Interface(&luid_);
          c.Prefix(prefix);
          c.U8(kCondProtocol, 17);
          // 546 is the client's port and 547 the server's. Both are given as local and remote, so
          // they do not swap between layers.
          c.U16(kCondLocalPort, 546);
          c.U16(kCondRemotePort, 547);
          c.AppId(app);
          c.User(&sd_blob);
          result = Add(L"velorix DHCPv6 client", FWP_ACTION_PERMIT, 2, c, *layer);
          // Leaves only the prefix loop; the test after it leaves the layer loop. The first error
          // is thus returned, after sd is freed.
          if (result) break;
        }
        if (result) break;
      }
      LocalFree(sd);
      return result;
    }();
    api_->FreeMemory(reinterpret_cast<void**>(&app));
    return err;
  }

  const WfpApi* api_;
  // Null before Open and after a successful Close.
  HANDLE engine_ = nullptr;
  legacyIPv6Transport transport_;
  GUID sublayer_{};
  // Filter conditions hold the address of this member while they are being added.
  UINT64 luid_ = 0;
  std::vector<windowsTransportFilter> filters_;
  // Set once all filters are added, before the commit; Verify refuses to run without it.
  bool prepared_ = false;
};

// The transport adapter's LUID, neighbour prefixes and DHCPv6 server.
Result<windowsTransportLink> TransportLink(const legacyIPv6Transport& transport, const TransportGuardSystem& system) {
  auto interfaces = system.interfaces();
  if (!interfaces.ok()) return interfaces.error();
  auto index = transportInterfaceIndex(*interfaces, transport.Local.Address);
  if (!index.ok()) return index.error();
  windowsTransportLink link;
  NET_LUID luid{};
  // The index comes from an earlier inventory, so the adapter may be gone by now; a failed
  // conversion or a zero LUID is reported as that loss.
  if (ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(*index), &luid) != NO_ERROR || luid.Value == 0) {
    return Error::New("IPv6 transport lost its adapter LUID");
  }
  link.luid = luid.Value;

  ULONG size = 16 * 1024;
  std::vector<BYTE> buffer(size);
  ULONG rc = GetAdaptersAddresses(AF_INET6, GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  // The failed call has stored the needed size, so one retry with that much usually suffices. If
  // the list grew again in between, the second error is returned.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET6, GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return GuardWindowsError(rc);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    // Skips other adapters and those without a DHCPv6 server, which leaves dhcpServer empty.
    if (a->Luid.Value != link.luid || !a->Dhcpv6Server.lpSockaddr) continue;
    if (a->Dhcpv6Server.lpSockaddr->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->Dhcpv6Server.lpSockaddr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      link.dhcpServer = text;
    }
  }

  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (DWORD err = GetIpForwardTable2(AF_INET6, &table); err != NO_ERROR) return GuardWindowsError(err);
  if (!table) return Error::New("Windows IPv6 route inventory is absent");
  std::vector<TransportRouteRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.Prefix.si_family != AF_INET6 || r.NextHop.si_family != AF_INET6) continue;
    char dst[INET6_ADDRSTRLEN] = {}, hop[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &r.DestinationPrefix.Prefix.Ipv6.sin6_addr, dst, sizeof dst);
    inet_ntop(AF_INET6, &r.NextHop.Ipv6.sin6_addr, hop, sizeof hop);
    // Rows are keyed by LUID, to agree with the link.luid passed to transportNeighbors below.
    // Destination 2001:db8:1:: with length 64 becomes "2001:db8:1::/64".
    rows.push_back({r.InterfaceLuid.Value, Sprintf("%s/%d", dst, static_cast<int>(r.DestinationPrefix.PrefixLength)),
                    hop});
  }
  // The system allocated the table; the rows hold their own strings, so it can go before they are
  // used.
  FreeMibTable(table);
  link.prefixes = transportNeighbors(rows, link.luid);
  return link;
}

}  // namespace

// The link and the library come first, since a failure there leaves nothing to undo. Once the
// session is open, an error closes it and returns no guard. If that close fails too, the guard is
// returned with both errors, so that the caller can still try Close.
TransportGuardCreation newWindowsIPv6TransportGuard(const legacyIPv6Transport& transport,
                                                    const TransportGuardSystem& system) {
  auto link = TransportLink(transport, system);
  if (!link.ok()) return {nullptr, link.error()};
  auto api = Api();
  if (!api.ok()) return {nullptr, api.error()};
  auto guard = std::make_shared<windowsTransportGuard>(*api, transport);
  if (Error err = guard->Open()) return {nullptr, err};
  Error err = guard->Prepare(*link);
  if (!err) err = guard->Commit();
  // Reads the filters back after the commit, so a guard is reported as good only when the engine
  // holds what was asked for.
  if (!err) err = guard->Verify(transport);
  if (!err) return {guard, Error()};
  // Closing discards the uncommitted transaction or the committed objects.
  if (Error close = guard->Close()) return {guard, Error::Join({err, close})};
  return {nullptr, err};
}

}  // namespace velora
