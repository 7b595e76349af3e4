// A failed connection told in words: what the HTTP library reports when a server cannot be
// reached (a certificate this computer refuses, a name that cannot be resolved, a refused
// connection) turned into a text a user can act on, with the library's number kept in brackets,
// so that a status line or a message box says what to check instead of "Error in SSL handshake"
// or a bare WinHTTP number.
//
// Thread contract: pure functions; any thread.
#pragma once
#include <string>
#include <string_view>

namespace wire {

enum class TransportFailure {
  kCertificateUntrusted,      // no chain to a certificate this computer trusts
  kCertificateForAnotherHost, // valid, but issued for another name
  kCertificateExpired,
  kCertificateNotYetValid,
  kCertificateRevoked,
  kCertificateRevocationUnknown,
  kCertificateRefused,        // refused for another reason
  kSecureChannel,             // the secure connection could not be set up
  kNameNotResolved,
  kConnectionRefused,
  kHostUnreachable,
  kTimedOut,
  kConnectionBroken,
  kOther,                     // nothing more to say than the library's own text
};

// The words for a failure reaching host (a name, an address, with ":port" where it matters).
std::string TransportFailureWords(TransportFailure failure, std::string_view host);

// The words followed by the library's number in brackets ("... has expired [10]"); for kOther the
// library's own text as it is.
std::string TransportFailureText(TransportFailure failure, std::string_view host, std::string_view number,
                                 std::string_view libraryText);

// What a WinHTTP error number (or a certificate status of the system's chain check, as the
// Windows library reports it) means. libraryText is the library's message, which for a failure
// reported through WinHTTP's secure-failure flags is all there is.
TransportFailure WinHttpFailure(unsigned long code, std::string_view libraryText);

#ifndef _WIN32
// What a result of OpenSSL's certificate check (X509_V_ERR_*) means.
TransportFailure CertificateCheckFailure(long verifyResult);
#endif

}  // namespace wire
