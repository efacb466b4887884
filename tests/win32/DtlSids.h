// SIDs as the tests compare them: copies of the bytes, so they outlive
// the buffers the OS wrote them into.
#ifndef DTL_SIDS_H
#define DTL_SIDS_H

#include <windows.h>

#include <vector>

using Sid = std::vector<BYTE>;

inline Sid CopyOfSid(PSID sid) {
    const BYTE *bytes = static_cast<const BYTE *>(sid);
    return Sid(bytes, bytes + GetLengthSid(sid));
}

// A SID the process's token holds: TokenUser or TokenOwner, whose
// structures both begin with the SID's address.
inline Sid TokenSid(TOKEN_INFORMATION_CLASS which) {
    alignas(void *) BYTE held[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    HANDLE token;
    DWORD size = sizeof held;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    const BOOL read = GetTokenInformation(token, which, held, sizeof held, &size);
    CloseHandle(token);
    return read ? CopyOfSid(*reinterpret_cast<PSID *>(held)) : Sid{};
}

inline Sid CurrentUserSid() { return TokenSid(TokenUser); }

// The owner this process's own objects get when their descriptor names
// none: the user or Administrators on Windows, a group under Wine.
inline Sid OwnDefaultOwner() { return TokenSid(TokenOwner); }

inline Sid WellKnownSid(WELL_KNOWN_SID_TYPE account) {
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = DWORD(sid.size());
    if (!CreateWellKnownSid(account, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

// Another account of the user's own machine or domain: only the last
// part of the SID differs.
inline Sid NeighbourOf(Sid sid) {
    DWORD &rid = *GetSidSubAuthority(sid.data(), *GetSidSubAuthorityCount(sid.data()) - 1);
    ++rid;
    return sid;
}

// The group every account of the user's machine or domain is in, which
// Wine makes the default owner of the user's objects.
inline Sid UsersGroupOf(Sid user) {
    if (user.empty())
        return user;
    *GetSidSubAuthority(user.data(), *GetSidSubAuthorityCount(user.data()) - 1) =
        DOMAIN_GROUP_RID_USERS;
    return user;
}

#endif
