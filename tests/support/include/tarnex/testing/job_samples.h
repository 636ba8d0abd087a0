#pragma once

// Inputs shared by the job use-case tests here and by those that run the use cases over the
// real store.
namespace tarnex_application::testing {

// An Ed25519 key pair (RFC 8032's first test vector) as hex text.
inline constexpr const char* kSigningKey = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kVerifyKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Parses, with a CR LF line end and trailing blanks that the signed and stored text must keep.
inline constexpr const char* kRunbook =
    "apiVersion: tarnex/v1\r\n"
    "kind: Runbook\n"
    "metadata:\n"
    "  name: web  \n"
    "spec:\n"
    "  targets:\n"
    "    selector: role=web\n"
    "  tasks:\n"
    "    - id: nginx\n"
    "      package:\n"
    "        name: nginx\n"
    "        state: present\n";

}  // namespace tarnex_application::testing
