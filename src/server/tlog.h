// The public log of what the leaderboard accepted: a Merkle tree as RFC 6962 builds one
// (leaf hash SHA-256(0x00 || leaf), node hash SHA-256(0x01 || left || right)), its inclusion
// and consistency proofs and their checks (RFC 9162), and the signed notes that carry its
// checkpoints (Ed25519). The server keeps the tree's node hashes in its store; the verifier
// rebuilds the tree from the leaves. Both use this arithmetic, and the tests check it against
// the recursive definitions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlog {

// Hashes are 32 raw bytes.
std::string sha256(std::string_view bytes);
std::string leaf_hash(std::string_view leaf);
std::string node_hash(std::string_view left, std::string_view right);

// The largest power of two smaller than n (n > 1): where the tree of n leaves splits.
std::uint64_t split_of(std::uint64_t n);

// The hash of a whole subtree: level L, index i holds the leaves [i * 2^L, (i + 1) * 2^L).
using NodeReader = std::function<std::string(int level, std::uint64_t index)>;

// The root of the leaves [begin, end), begin aligned as a left part of the tree's split
// puts it (any begin for a whole subtree); from whole subtrees, O(log n) of them.
std::string subtree_root(std::uint64_t begin, std::uint64_t end, const NodeReader& node);
// The inclusion proof of leaf index in the tree of size leaves (index < size).
std::vector<std::string> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                         const NodeReader& node);
// The consistency proof from the tree of first leaves to the tree of second (0 < first <=
// second; empty when they are equal).
std::vector<std::string> consistency_proof(std::uint64_t first, std::uint64_t second,
                                           const NodeReader& node);

bool verify_inclusion(std::uint64_t index, std::uint64_t size, const std::string& leaf_hash,
                      const std::vector<std::string>& proof, const std::string& root);
bool verify_consistency(std::uint64_t first, std::uint64_t second, const std::string& first_root,
                        const std::string& second_root, const std::vector<std::string>& proof);

// The root of leaves appended one by one, keeping one hash a level (the verifier's).
class Builder {
public:
    void add(const std::string& leaf_hash);
    std::uint64_t size() const { return size_; }
    // SHA-256 of nothing for an empty tree.
    std::string root() const;

private:
    std::vector<std::string> whole_; // the whole subtrees, largest first
    std::vector<int> levels_;
    std::uint64_t size_ = 0;
};

std::string base64(std::string_view bytes);
// nullopt for text that is not strict base64.
std::optional<std::string> unbase64(std::string_view text);
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);

// An Ed25519 key pair from its 32-byte seed.
struct Signer {
    std::string name;   // the key's name: the log's origin
    std::string seed;   // 32 bytes, secret
    std::string public_key; // 32 bytes
};
// The signer of name with seed; nullopt for a seed that is no key.
std::optional<Signer> signer_of(const std::string& name, const std::string& seed);
// The key's hash as signed notes name it: the first 4 bytes of
// SHA-256(name || "\n" || 0x01 || public key).
std::string key_id(const std::string& name, const std::string& public_key);
// The verifier key NAME+HASH+BASE64(0x01 || public key).
std::string verifier_key(const std::string& name, const std::string& public_key);
struct Verifier {
    std::string name;
    std::string id;         // 4 bytes
    std::string public_key; // 32 bytes
};
std::optional<Verifier> read_verifier_key(std::string_view text);
// A name a key may have: printable, no space and no "+".
bool is_key_name(std::string_view name);

// The checkpoint's body: origin, size, base64 root, each on its line.
std::string checkpoint_body(const std::string& origin, std::uint64_t size, const std::string& root);
// The body signed: itself, a blank line, and "— NAME BASE64(id || signature)".
std::string sign_note(const std::string& body, const Signer& signer);

struct Checkpoint {
    std::string origin;
    std::uint64_t size = 0;
    std::string root; // 32 bytes
    std::string text; // the whole note
};
// The checkpoint of a note signed by the verifier's key, or nullopt with why.
std::optional<Checkpoint> open_checkpoint(std::string_view note, const Verifier& key,
                                          std::string* why);

} // namespace tlog
