// The words for failed connections, and what the numbers of WinHTTP and of OpenSSL's certificate
// check mean.
#include "wire/transport_failure.h"

#ifndef _WIN32
#include <openssl/x509_vfy.h>
#endif

#include <array>
#include <utility>

namespace wire {

// Maps each failure to one sentence with host put in as given. The switch names every enumerator
// and has no default, so a compiler that checks enum switches can point here when a new one is
// added without words.
std::string TransportFailureWords(TransportFailure failure, std::string_view host) {
  // Copied into a std::string because the sentences are joined with +, which a string literal and
  // a string_view do not offer together.
  const std::string at(host);
  switch (failure) {
    case TransportFailure::kCertificateUntrusted:
      return "the certificate of " + at + " is not trusted by this computer";
    case TransportFailure::kCertificateForAnotherHost:
      return "the certificate of " + at + " names another host";
    case TransportFailure::kCertificateExpired:
      return "the certificate of " + at + " has expired";
    // A computer clock set back makes a good certificate look not yet valid, hence the hint about
    // date and time.
    case TransportFailure::kCertificateNotYetValid:
      return "the certificate of " + at + " is not valid yet (check this computer's date and time)";
    case TransportFailure::kCertificateRevoked:
      return "the certificate of " + at + " has been revoked";
    case TransportFailure::kCertificateRevocationUnknown:
      return "whether the certificate of " + at + " was revoked could not be checked";
    case TransportFailure::kCertificateRefused:
      return "the certificate of " + at + " was refused by this computer";
    case TransportFailure::kSecureChannel:
      return "a secure connection to " + at + " could not be set up";
    case TransportFailure::kNameNotResolved:
      return "the name " + at + " cannot be resolved";
    case TransportFailure::kConnectionRefused:
      return "the connection to " + at + " was refused";
    case TransportFailure::kHostUnreachable:
      return at + " cannot be reached from this computer";
    case TransportFailure::kTimedOut:
      return at + " did not answer in time";
    case TransportFailure::kConnectionBroken:
      return "the connection to " + at + " was broken off";
    case TransportFailure::kOther:
      break;
  }
  // Reached for kOther: an empty string tells the caller that there are no words of our own.
  return {};
}

std::string TransportFailureText(TransportFailure failure, std::string_view host, std::string_view number,
                                 std::string_view libraryText) {
  // Has to come before the words are fetched: they are empty for kOther, and the result would be a
  // bare number in brackets. The number is not added to the library's text here.
  if (failure == TransportFailure::kOther) return std::string(libraryText);
  std::string text = TransportFailureWords(failure, host);
  // With kCertificateExpired, host "example.org:443" and number "10" the text is "the certificate
  // of example.org:443 has expired [10]". An empty number leaves the brackets out.
  if (!number.empty()) text += " [" + std::string(number) + "]";
  return text;
}

namespace {

// WinHTTP's error numbers (winhttp.h) and the certificate statuses of the system's chain check
// (winerror.h) that the Windows library reports, spelt out here so that no Windows header is
// needed to read them.
constexpr std::array<std::pair<unsigned long, TransportFailure>, 21> kWinHttpFailures{{
    {12002, TransportFailure::kTimedOut},                       // ERROR_WINHTTP_TIMEOUT
    {12007, TransportFailure::kNameNotResolved},                // ERROR_WINHTTP_NAME_NOT_RESOLVED
    {12029, TransportFailure::kConnectionRefused},              // ERROR_WINHTTP_CANNOT_CONNECT
    {12030, TransportFailure::kConnectionBroken},               // ERROR_WINHTTP_CONNECTION_ERROR
    {12037, TransportFailure::kCertificateExpired},             // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    {12038, TransportFailure::kCertificateForAnotherHost},      // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    {12044, TransportFailure::kCertificateRefused},             // ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED
    {12045, TransportFailure::kCertificateUntrusted},           // ERROR_WINHTTP_SECURE_INVALID_CA
    {12057, TransportFailure::kCertificateRevocationUnknown},   // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
    {12157, TransportFailure::kSecureChannel},                  // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
    {12169, TransportFailure::kCertificateRefused},             // ERROR_WINHTTP_SECURE_INVALID_CERT
    {12170, TransportFailure::kCertificateRevoked},             // ERROR_WINHTTP_SECURE_CERT_REVOKED
    {12175, TransportFailure::kCertificateRefused},             // ERROR_WINHTTP_SECURE_FAILURE
    {12179, TransportFailure::kCertificateRefused},             // ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE
    {0x800B0101, TransportFailure::kCertificateExpired},        // CERT_E_EXPIRED
    {0x800B0109, TransportFailure::kCertificateUntrusted},      // CERT_E_UNTRUSTEDROOT
    {0x800B010A, TransportFailure::kCertificateUntrusted},      // CERT_E_CHAINING
    {0x800B010F, TransportFailure::kCertificateForAnotherHost}, // CERT_E_CN_NO_MATCH
    {0x800B010C, TransportFailure::kCertificateRevoked},        // CERT_E_REVOKED
    {0x80092012, TransportFailure::kCertificateRevocationUnknown},  // CRYPT_E_NO_REVOCATION_CHECK
    {0x80092013, TransportFailure::kCertificateRevocationUnknown},  // CRYPT_E_REVOCATION_OFFLINE
}};

// The flags of WinHTTP's secure-failure notice, by the names the library writes into its text;
// the first that is named decides, the most telling first.
constexpr std::array<std::pair<std::string_view, TransportFailure>, 7> kSecureFailureFlags{{
    {"FLAG_CERT_CN_INVALID", TransportFailure::kCertificateForAnotherHost},
    {"FLAG_CERT_DATE_INVALID", TransportFailure::kCertificateExpired},
    {"FLAG_INVALID_CA", TransportFailure::kCertificateUntrusted},
    {"FLAG_CERT_REVOKED", TransportFailure::kCertificateRevoked},
    {"FLAG_CERT_REV_FAILED", TransportFailure::kCertificateRevocationUnknown},
    {"FLAG_INVALID_CERT", TransportFailure::kCertificateRefused},
    {"FLAG_SECURITY_CHANNEL_ERROR", TransportFailure::kSecureChannel},
}};

}  // namespace

// Looks the number up first and reads the text only when the number is in no row, so a listed
// number decides whatever the text says.
TransportFailure WinHttpFailure(unsigned long code, std::string_view libraryText) {
  // The certificate statuses have the top one of 32 bits set, so code must hold the plain unsigned
  // value. Where unsigned long has 64 bits, a status sign-extended from a signed 32-bit integer
  // would match no row.
  for (const auto& [number, failure] : kWinHttpFailures)
    if (number == code) return failure;
  // The order of the table decides, not the order in the text: a text naming FLAG_INVALID_CA and
  // then FLAG_CERT_CN_INVALID gives kCertificateForAnotherHost, whose row comes first. The search
  // is for a case-sensitive part of the text, so a longer name ending in the flag matches too. No
  // flag in the table is contained in another, and a new row should keep it so.
  for (const auto& [flag, failure] : kSecureFailureFlags)
    if (libraryText.find(flag) != std::string_view::npos) return failure;
  // With this value TransportFailureText passes the library's own message through.
  return TransportFailure::kOther;
}

#ifndef _WIN32
// Meant for a check that has failed: X509_V_OK has no case of its own and would come out as
// kCertificateRefused through the default.
TransportFailure CertificateCheckFailure(long verifyResult) {
  switch (verifyResult) {
    // These share one answer because the user's remedy is the same whether an issuer is missing,
    // the certificate is self-signed or an authority is not accepted. A server showing only its
    // own self-signed certificate, for instance, ends in X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return TransportFailure::kCertificateUntrusted;
    // OpenSSL reports a mismatch separately for a host name and for an IP address; the words are
    // the same for both.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TransportFailure::kCertificateForAnotherHost;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TransportFailure::kCertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TransportFailure::kCertificateNotYetValid;
    case X509_V_ERR_CERT_REVOKED:
      return TransportFailure::kCertificateRevoked;
    // Without a revocation list the certificate is neither known to be revoked nor cleared, so
    // this stays apart from kCertificateRevoked.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return TransportFailure::kCertificateRevocationUnknown;
    // Any other result, such as X509_V_ERR_INVALID_PURPOSE, still reads as a refused certificate;
    // the number that TransportFailureText can append then tells such cases apart.
    default:
      return TransportFailure::kCertificateRefused;
  }
}
#endif

}  // namespace wire
