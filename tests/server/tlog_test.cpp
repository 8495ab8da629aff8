// The log's arithmetic against the recursive definitions of RFC 6962 and 9162, written here
// over a plain list of leaves: the tree's root, inclusion and consistency proofs for every
// size up to a few levels, their checks (and their refusals of a proof one hash off), and the
// signed notes that carry a checkpoint.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/tlog.h"

namespace {

using Hashes = std::vector<std::string>;

std::string leaf_text(std::uint64_t i)
{
    // Every index gives a different text, so no two leaf hashes are equal.
    return "leaf " + std::to_string(i);
}

// MTH(D[n]) as the RFC defines it.
std::string mth(const Hashes& leaves, std::size_t begin, std::size_t end)
{
    if (end - begin == 1)
        return leaves[begin];
    // k is the largest power of two strictly below n. For n = 5 it is 4, for n = 4 it is 2, and
    // for n = 2 it is 1. Callers give at least one leaf.
    std::size_t k = 1;
    while (k * 2 < end - begin)
        k *= 2;
    return tlog::node_hash(mth(leaves, begin, begin + k), mth(leaves, begin + k, end));
}

// PATH(m, D[n]).
Hashes path(std::size_t m, const Hashes& leaves, std::size_t begin, std::size_t end)
{
    if (end - begin == 1)
        return {};
    std::size_t k = 1;
    while (k * 2 < end - begin)
        k *= 2;
    Hashes proof;
    // Sibling subtrees are appended after the recursion, so the proof runs from the leaf up. For m
    // = 2, n = 3: k = 2, the right half is a single leaf with an empty path, then MTH of leaves 0
    // and 1 is added.
    if (m < k) {
        proof = path(m, leaves, begin, begin + k);
        proof.push_back(mth(leaves, begin + k, end));
    } else {
        proof = path(m - k, leaves, begin + k, end);
        proof.push_back(mth(leaves, begin, begin + k));
    }
    return proof;
}

// SUBPROOF(m, D[n], b).
Hashes subproof(std::size_t m, const Hashes& leaves, std::size_t begin, std::size_t end, bool b)
{
    const std::size_t n = end - begin;
    if (m == n)
        return b ? Hashes{} : Hashes{mth(leaves, begin, end)};
    std::size_t k = 1;
    while (k * 2 < n)
        k *= 2;
    Hashes proof;
    if (m <= k) {
        proof = subproof(m, leaves, begin, begin + k, b);
        proof.push_back(mth(leaves, begin + k, end));
    } else {
        proof = subproof(m - k, leaves, begin + k, end, false);
        proof.push_back(mth(leaves, begin, begin + k));
    }
    return proof;
}

// The whole subtrees as the store keeps them, made by appending as it does.
struct Nodes {
    // Hashes are keyed by (level, index), and only complete subtrees are kept.
    std::map<std::pair<int, std::uint64_t>, std::string> hash;
    void append(std::uint64_t index, std::string h)
    {
        hash[{0, index}] = h;
        // While the index is odd, the node closes a pair with its left sibling and the pair's hash
        // moves up a level. Appending index 3 stores (0,3), then (1,1) from (0,2) and (0,3), then
        // (2,0) from (1,0) and (1,1).
        for (int level = 0; index % 2 == 1; ++level) {
            h = tlog::node_hash(hash.at({level, index - 1}), h);
            index /= 2;
            hash[{level + 1, index}] = h;
        }
    }
    tlog::NodeReader reader() const
    {
        // The reader keeps a pointer to this Nodes, so it is only valid while this object lives.
        // at() throws for a subtree never completed.
        return [this](int level, std::uint64_t index) { return hash.at({level, index}); };
    }
};

// Sizes up to 70 pass 64 and so reach trees seven levels deep with ragged right edges.
constexpr std::size_t MOST = 70;

struct Tree : ::testing::Test {
    static void SetUpTestSuite()
    {
        // Built once for the whole suite. Every test reads the same leaves and nodes and never
        // changes them.
        for (std::uint64_t i = 0; i < MOST; ++i) {
            leaves.push_back(tlog::leaf_hash(leaf_text(i)));
            nodes.append(i, leaves.back());
        }
    }
    static Hashes leaves;
    static Nodes nodes;
};
Hashes Tree::leaves;
Nodes Tree::nodes;

// Each hash of a proof changed in turn, one left out, one more.
std::vector<Hashes> spoilt(const Hashes& proof)
{
    std::vector<Hashes> out;
    for (std::size_t i = 0; i < proof.size(); ++i) {
        Hashes bad = proof;
        // Flipping the lowest bit of the first byte makes a hash differ by a single bit.
        bad[i][0] = static_cast<char>(bad[i][0] ^ 1);
        out.push_back(bad);
        bad = proof;
        bad.erase(bad.begin() + static_cast<long>(i));
        out.push_back(bad);
    }
    Hashes longer = proof;
    // A proof of p hashes yields 2p + 1 spoilt variants, and an empty proof yields only this
    // longer one.
    longer.push_back(std::string(32, 'x'));
    out.push_back(longer);
    return out;
}

TEST_F(Tree, RootsAndInclusionProofsAreTheDefinitions)
{
    for (std::size_t n = 1; n <= MOST; ++n) {
        const std::string root = mth(leaves, 0, n);
        Hashes prefix(leaves.begin(), leaves.begin() + static_cast<long>(n));
        // The root is computed three ways: by the definition, from stored subtrees, and by a
        // Builder fed the leaves in order.
        EXPECT_EQ(tlog::subtree_root(0, n, nodes.reader()), root) << n;
        tlog::Builder built;
        for (const std::string& leaf : prefix)
            built.add(leaf);
        EXPECT_EQ(built.root(), root) << n;
        for (std::size_t m = 0; m < n; ++m) {
            const Hashes proof = tlog::inclusion_proof(m, n, nodes.reader());
            ASSERT_EQ(proof, path(m, prefix, 0, n)) << m << " in " << n;
            EXPECT_TRUE(tlog::verify_inclusion(m, n, leaves[m], proof, root)) << m << " in " << n;
            // (m + 1) % MOST keeps the index in range when m is 69.
            EXPECT_FALSE(tlog::verify_inclusion(m, n, leaves[(m + 1) % MOST], proof, root));
            if (m > 0) {
                EXPECT_FALSE(tlog::verify_inclusion(m - 1, n, leaves[m], proof, root));
            }
            for (const Hashes& bad : spoilt(proof)) {
                EXPECT_FALSE(tlog::verify_inclusion(m, n, leaves[m], bad, root)) << m << " in " << n;
            }
        }
        // An index equal to the size names no leaf and is refused.
        EXPECT_FALSE(tlog::verify_inclusion(n, n, leaves[0], {}, root));
    }
    // An empty tree's root is the hash of the empty string, as RFC 6962 defines it.
    EXPECT_EQ(tlog::Builder().root(), tlog::sha256(""));
}

TEST_F(Tree, ConsistencyProofsAreTheDefinitions)
{
    for (std::size_t n = 1; n <= MOST; ++n) {
        Hashes prefix(leaves.begin(), leaves.begin() + static_cast<long>(n));
        const std::string second = mth(leaves, 0, n);
        for (std::size_t m = 1; m <= n; ++m) {
            const std::string first = mth(leaves, 0, m);
            const Hashes proof = tlog::consistency_proof(m, n, nodes.reader());
            // Proving a tree consistent with itself needs no hashes.
            ASSERT_EQ(proof, m == n ? Hashes{} : subproof(m, prefix, 0, n, true)) << m << " to " << n;
            EXPECT_TRUE(tlog::verify_consistency(m, n, first, second, proof)) << m << " to " << n;
            // Another first tree, or a second one that does not hold it.
            EXPECT_FALSE(tlog::verify_consistency(m, n, leaves[MOST - 1], second, proof));
            if (m < n) {
                EXPECT_FALSE(tlog::verify_consistency(m, n, first, mth(leaves, 1, n + 1), proof));
                for (const Hashes& bad : spoilt(proof)) {
                    EXPECT_FALSE(tlog::verify_consistency(m, n, first, second, bad))
                        << m << " to " << n;
                }
            }
        }
        // A first tree of size 0 is refused.
        EXPECT_FALSE(tlog::verify_consistency(0, n, second, second, {}));
    }
}

TEST(Encoding, Base64AndHexAreStrict)
{
    const std::pair<std::string, std::string> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\0\xff", 2), "AP8="}};
    for (const auto& [bytes, text] : table) {
        EXPECT_EQ(tlog::base64(bytes), text);
        EXPECT_EQ(tlog::unbase64(text), bytes) << text;
    }
    // Unpadded, overpadded, misplaced padding, spaces and nonzero spare bits are each refused.
    for (const char* bad : {"Zg=", "Zg", "Zh==", "Z===", "Zm9v=", "Zg==Zg==", "Zm 9", "Zm=v"})
        EXPECT_EQ(tlog::unbase64(bad), std::nullopt) << bad;
    EXPECT_EQ(tlog::unhex("00ff7a"), std::string("\0\xff\x7a", 3));
    // Odd length, non-hex characters, a sign and a leading space are refused.
    for (const char* bad : {"0", "0g", "+1", " 1"})
        EXPECT_EQ(tlog::unhex(bad), std::nullopt) << bad;
}

TEST(Note, ACheckpointOpensWithItsKeyAlone)
{
    // The signer comes from a name and a 32-byte seed, and its verifier key is written out and
    // read back to open the note.
    const auto signer = tlog::signer_of("example.org/log", std::string(32, '\7'));
    ASSERT_TRUE(signer);
    const std::string key = tlog::verifier_key(signer->name, signer->public_key);
    const auto verifier = tlog::read_verifier_key(key);
    ASSERT_TRUE(verifier);
    const std::string root(32, 'r');
    const std::string note =
        tlog::sign_note(tlog::checkpoint_body("example.org/log", 12, root), *signer);
    std::string why;
    const auto opened = tlog::open_checkpoint(note, *verifier, &why);
    ASSERT_TRUE(opened) << why;
    EXPECT_EQ(opened->origin, "example.org/log");
    EXPECT_EQ(opened->size, 12u);
    EXPECT_EQ(opened->root, root);

    // Another key, another size, a note cut short: refused.
    const auto other = tlog::signer_of("example.org/log", std::string(32, '\10'));
    const auto other_key = tlog::read_verifier_key(tlog::verifier_key(other->name, other->public_key));
    EXPECT_FALSE(tlog::open_checkpoint(note, *other_key, &why));
    std::string forged = note;
    // Changing the size line from 12 to 13 must break the signature.
    forged.replace(forged.find("\n12\n"), 4, "\n13\n");
    EXPECT_FALSE(tlog::open_checkpoint(forged, *verifier, &why));
    EXPECT_FALSE(tlog::open_checkpoint(note.substr(0, note.size() - 1), *verifier, &why));
    // A key whose hash is not its own, or whose name has a space.
    std::string wrong = key;
    // The character after '+' is set to '0' or '1', whichever it was not, so the key always
    // changes.
    wrong[wrong.find('+') + 1] = wrong[wrong.find('+') + 1] == '0' ? '1' : '0';
    EXPECT_FALSE(tlog::read_verifier_key(wrong));
    EXPECT_FALSE(tlog::read_verifier_key("a b+" + key.substr(key.find('+') + 1)));
}

} // namespace
