/*
 * Builds and checks an append-only Merkle tree log and the signed checkpoints that publish it.
 * Leaves and interior nodes are hashed with different one-byte prefixes, and a tree of n leaves
 * splits at the largest power of two below n. Proofs are read from a NodeReader, which supplies
 * the stored hash of each aligned perfect subtree by level and index; subtree_root builds every
 * other node from those. Builder keeps the root in memory as leaves are added. Checkpoints are
 * signed notes: the body holds origin, size and base64 root, and is followed by Ed25519 signature
 * lines named by a key's name and 4-byte id.
 */
#include "server/tlog.h"

#include <bit>
#include <charconv>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tlog {

// Returns the raw 32-byte digest, not hex.
std::string sha256(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

// The 0x00 prefix keeps a leaf's hash apart from any interior node's, whose prefix is 0x01.
std::string leaf_hash(std::string_view leaf)
{
    std::string data(1, '\0');
    data.append(leaf);
    return sha256(data);
}

std::string node_hash(std::string_view left, std::string_view right)
{
    std::string data(1, '\1');
    data.append(left);
    data.append(right);
    return sha256(data);
}

// The largest power of two strictly below n, so n must be at least 2: n=5 gives 4, n=4 gives 2,
// n=6 gives 4.
std::uint64_t split_of(std::uint64_t n)
{
    return std::bit_floor(n - 1);
}

// An aligned perfect range is read whole from node: [4,8) has n=4, level 2, index 1. Any other
// range is split at split_of and hashed: [0,6) is node(2,0) joined with node(1,2). Needs end >
// begin.
std::string subtree_root(std::uint64_t begin, std::uint64_t end, const NodeReader& node)
{
    const std::uint64_t n = end - begin;
    if (std::has_single_bit(n) && begin % n == 0) {
        const int level = std::countr_zero(n);
        return node(level, begin >> level);
    }
    const std::uint64_t k = split_of(n);
    return node_hash(subtree_root(begin, begin + k, node), subtree_root(begin + k, end, node));
}

namespace {

// Siblings are pushed after the recursion returns, so the proof runs from the leaf up. For index 4
// of 5 leaves the proof is just the root of [0,4).
void path(std::uint64_t m, std::uint64_t begin, std::uint64_t end, const NodeReader& node,
          std::vector<std::string>* proof)
{
    const std::uint64_t n = end - begin;
    if (n == 1)
        return;
    const std::uint64_t k = split_of(n);
    if (m < begin + k) {
        path(m, begin, begin + k, node, proof);
        proof->push_back(subtree_root(begin + k, end, node));
    } else {
        path(m, begin + k, end, node, proof);
        proof->push_back(subtree_root(begin, begin + k, node));
    }
}

// m leaves of the subtree [begin, end); whole: the subtree is one the first tree has too.
void subproof(std::uint64_t m, std::uint64_t begin, std::uint64_t end, bool whole,
              const NodeReader& node, std::vector<std::string>* proof)
{
    const std::uint64_t n = end - begin;
    if (m == n) {
        if (!whole)
            proof->push_back(subtree_root(begin, end, node));
        return;
    }
    const std::uint64_t k = split_of(n);
    if (m <= k) {
        subproof(m, begin, begin + k, whole, node, proof);
        proof->push_back(subtree_root(begin + k, end, node));
    } else {
        subproof(m - k, begin + k, end, false, node, proof);
        proof->push_back(subtree_root(begin, begin + k, node));
    }
}

} // namespace

// A tree of one leaf gives an empty proof.
std::vector<std::string> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                         const NodeReader& node)
{
    std::vector<std::string> proof;
    path(index, 0, size, node, &proof);
    return proof;
}

std::vector<std::string> consistency_proof(std::uint64_t first, std::uint64_t second,
                                           const NodeReader& node)
{
    std::vector<std::string> proof;
    // Equal sizes give an empty proof, which verify_consistency expects.
    if (first < second)
        subproof(first, 0, second, true, node, &proof);
    return proof;
}

namespace {

// Walks a proof's hashes up the tree from the node at fn of a tree whose last leaf is sn, as
// RFC 9162 checks both kinds of proof: join(hash, left) takes each, left where it joins from
// the left. False where the proof is longer or shorter than the way to the root.
template <class Join>
bool walk(std::uint64_t fn, std::uint64_t sn, std::vector<std::string>::const_iterator hash,
          std::vector<std::string>::const_iterator end, Join join)
{
    // fn and sn are the node's index and the last index at the current level. sn reaching 0 before
    // the hashes run out means the proof is too long.
    for (; hash != end; ++hash) {
        if (sn == 0)
            return false;
        // A right child, or a last node with no sibling, takes the proof hash on its left.
        const bool left = (fn & 1) != 0 || fn == sn;
        join(*hash, left);
        // A last node without a sibling is carried up unchanged: for index 4 of 5 leaves, fn goes
        // 4, 2, 1, then 0 with sn, so one hash reaches the root.
        while (left && (fn & 1) == 0 && fn != 0) {
            fn >>= 1;
            sn >>= 1;
        }
        fn >>= 1;
        sn >>= 1;
    }
    return sn == 0;
}

} // namespace

bool verify_inclusion(std::uint64_t index, std::uint64_t size, const std::string& leaf,
                      const std::vector<std::string>& proof, const std::string& root)
{
    if (index >= size)
        return false;
    // The leaf is not hashed here; it must be the level-0 value the tree holds.
    std::string r = leaf;
    return walk(index, size - 1, proof.begin(), proof.end(),
                [&](const std::string& p, bool left) {
                    r = left ? node_hash(p, r) : node_hash(r, p);
                })
           && r == root;
}

bool verify_consistency(std::uint64_t first, std::uint64_t second, const std::string& first_root,
                        const std::string& second_root, const std::vector<std::string>& given)
{
    // An empty first tree cannot be checked against.
    if (first == 0 || first > second)
        return false;
    if (first == second)
        return given.empty() && first_root == second_root;
    if (given.empty())
        return false;
    std::vector<std::string> proof;
    // A power-of-two first tree is a whole subtree of the second, so subproof left its root out,
    // and the walk starts from first_root.
    if (std::has_single_bit(first))
        proof.push_back(first_root);
    proof.insert(proof.end(), given.begin(), given.end());
    std::uint64_t fn = first - 1, sn = second - 1;
    // Climbs past the levels where the first tree's last node is a right child, to the largest
    // perfect subtree ending at its last leaf: first=6, second=8 gives fn 5 to 2 and sn 7 to 3.
    while ((fn & 1) != 0) {
        fn >>= 1;
        sn >>= 1;
    }
    // fr uses only the hashes joined from the left, which the first tree also has, and sr uses all
    // of them, so both roots are rebuilt from one walk.
    std::string fr = proof[0], sr = proof[0];
    return walk(fn, sn, proof.begin() + 1, proof.end(),
                [&](const std::string& c, bool left) {
                    if (left)
                        fr = node_hash(c, fr);
                    sr = left ? node_hash(c, sr) : node_hash(sr, c);
                })
           && fr == first_root && sr == second_root;
}

// whole_ is a stack of perfect-subtree roots with their heights in levels_, merged like a binary
// counter: with three leaves the heights are [1,0], and a fourth gives [1,0,0], then [1,1], then
// [2]. The leaf is kept as given.
void Builder::add(const std::string& leaf)
{
    whole_.push_back(leaf);
    levels_.push_back(0);
    ++size_;
    while (levels_.size() > 1 && levels_.back() == levels_[levels_.size() - 2]) {
        const std::string right = whole_.back();
        whole_.pop_back();
        levels_.pop_back();
        whole_.back() = node_hash(whole_.back(), right);
        ++levels_.back();
    }
}

std::string Builder::root() const
{
    // The empty tree's root is the hash of nothing.
    if (whole_.empty())
        return sha256("");
    // Folds right to left, so the later, smaller subtrees join first, as split_of's left-heavy
    // split requires: six leaves give node_hash(root of [0,4), root of [4,6)).
    std::string r = whole_.back();
    for (std::size_t i = whole_.size() - 1; i-- > 0;)
        r = node_hash(whole_[i], r);
    return r;
}

namespace {

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64(std::string_view bytes)
{
    std::string out;
    // Standard alphabet, padded with '=' to a multiple of 4.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64[(v >> 18) & 63];
        out += BASE64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? BASE64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? BASE64[v & 63] : '=';
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text)
{
    // Only padded text is accepted, with '=' only in the last group's last two places and nothing
    // but '=' after the first.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int d = 0;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pads;
            } else {
                const char* at = pads == 0 && c != '\0' ? std::char_traits<char>::find(BASE64, 64, c)
                                                        : nullptr;
                if (at == nullptr)
                    return std::nullopt;
                d = static_cast<int>(at - BASE64);
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // "x=" with "=" before a letter, or bits left over: not how it is written.
        if ((pads == 1 && (v & 0xff) != 0) || (pads == 2 && (v & 0xffff) != 0))
            return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (pads < 2)
            out += static_cast<char>((v >> 8) & 0xff);
        if (pads < 1)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}

std::string hex(std::string_view bytes)
{
    // Lowercase, two digits per byte.
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += DIGITS[static_cast<unsigned char>(c) >> 4];
        out += DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        // The end check refuses a pair of which only one character parsed.
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2)
            return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const unsigned char* bytes_of(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The signature line's dash: U+2014.
constexpr char DASH[] = "\xe2\x80\x94 ";

} // namespace

// The seed is the 32-byte Ed25519 private seed; the public key comes from it. Any failure gives
// nullopt.
std::optional<Signer> signer_of(const std::string& name, const std::string& seed)
{
    if (seed.size() != 32)
        return std::nullopt;
    const Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), 32));
    if (!key)
        return std::nullopt;
    std::string pub(32, '\0');
    std::size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &length)
            != 1
        || length != 32)
        return std::nullopt;
    return Signer{name, seed, pub};
}

std::string key_id(const std::string& name, const std::string& public_key)
{
    // The first 4 bytes of SHA-256 over name, newline, the key type byte 0x01 and the public key;
    // lines in a note are matched by it.
    return sha256(name + "\n\x01" + public_key).substr(0, 4);
}

std::string verifier_key(const std::string& name, const std::string& public_key)
{
    // The text form: name, 8 hex digits of the id, base64 of the type byte and the public key,
    // joined by '+'.
    return name + "+" + hex(key_id(name, public_key)) + "+" + base64("\x01" + public_key);
}

bool is_key_name(std::string_view name)
{
    // '+' separates the fields of a verifier key and space ends the name on a signature line, so
    // neither may appear in a name, nor may control characters.
    if (name.empty())
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '+')
            return false;
    return true;
}

std::optional<Verifier> read_verifier_key(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    const std::size_t first = text.find('+');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = text.find('+', first + 1);
    // The id must be exactly 8 hex digits between the two '+'.
    if (second == std::string_view::npos || second != first + 9)
        return std::nullopt;
    Verifier key;
    key.name = std::string(text.substr(0, first));
    const std::optional<std::string> id = unhex(text.substr(first + 1, 8));
    const std::optional<std::string> raw = unbase64(text.substr(second + 1));
    if (!is_key_name(key.name) || !id || !raw || raw->size() != 33 || (*raw)[0] != '\x01')
        return std::nullopt;
    key.public_key = raw->substr(1);
    key.id = *id;
    // Recomputing the id catches a name or key changed after the id was made.
    if (key_id(key.name, key.public_key) != key.id)
        return std::nullopt;
    return key;
}

std::string checkpoint_body(const std::string& origin, std::uint64_t size, const std::string& root)
{
    // Three newline-terminated lines; sign_note then adds the blank line.
    return origin + "\n" + std::to_string(size) + "\n" + base64(root) + "\n";
}

std::string sign_note(const std::string& body, const Signer& signer)
{
    const Key key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(signer.seed), 32));
    const Context context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!key || !context
        || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                          &length, bytes_of(body), body.size())
               != 1)
        throw std::runtime_error("Ed25519 signing failed");
    // Prints the signature as the 4-byte key id followed by the 64-byte signature, in base64.
    return body + "\n" + DASH + signer.name + " "
           + base64(key_id(signer.name, signer.public_key) + signature) + "\n";
}

std::optional<Checkpoint> open_checkpoint(std::string_view note, const Verifier& key,
                                          std::string* why)
{
    // The body runs to the first blank line and keeps its last newline. A note must end in a
    // newline, so every signature line below has one.
    const std::size_t blank = note.find("\n\n");
    if (blank == std::string_view::npos || !note.ends_with('\n')) {
        *why = "not a signed note";
        return std::nullopt;
    }
    const std::string body(note.substr(0, blank + 1));
    std::string_view lines = note.substr(blank + 2);
    bool signed_by_key = false;
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 1);
        const std::string start = DASH + key.name + " ";
        // Lines of other keys, or with a wrong id or length, are skipped; one good signature by
        // this key is enough.
        if (!line.starts_with(start))
            continue;
        const std::optional<std::string> raw = unbase64(line.substr(start.size()));
        // 68 bytes: a 4-byte key id and a 64-byte signature.
        if (!raw || raw->size() != 68 || raw->substr(0, 4) != key.id)
            continue;
        const Key pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  bytes_of(key.public_key), 32));
        const Context context(EVP_MD_CTX_new());
        if (pub && context
            && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pub.get()) == 1
            && EVP_DigestVerify(context.get(), bytes_of(*raw) + 4, 64, bytes_of(body),
                                body.size())
                   == 1)
            signed_by_key = true;
    }
    if (!signed_by_key) {
        *why = "no good signature by the key " + key.name;
        return std::nullopt;
    }
    Checkpoint checkpoint;
    checkpoint.text = std::string(note);
    std::vector<std::string> parts;
    // The body ends in a newline, so each find succeeds.
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find('\n', at);
        parts.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    std::uint64_t size = 0;
    const std::optional<std::string> root =
        parts.size() >= 3 ? unbase64(parts[2]) : std::nullopt;
    // Falls back to body only to have a string; a note with fewer than three lines is refused
    // below.
    const std::string& count = parts.size() >= 2 ? parts[1] : body;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), size);
    // The size must be plain decimal with no leading zero except "0", the origin not empty and the
    // root 32 bytes. Lines after the third are allowed.
    if (parts.size() < 3 || parts[0].empty() || error != std::errc()
        || end != count.data() + count.size() || (count.size() > 1 && count[0] == '0') || !root
        || root->size() != 32) {
        *why = "the signed note is not a checkpoint (origin, size, root)";
        return std::nullopt;
    }
    checkpoint.origin = parts[0];
    checkpoint.size = size;
    checkpoint.root = *root;
    return checkpoint;
}

} // namespace tlog
