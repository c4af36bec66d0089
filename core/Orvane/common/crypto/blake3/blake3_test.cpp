/*
 * Compares the hasher with fixed answers in plain, keyed and key-derivation mode, then checks that
 * cutting the input into pieces doesn't change the result. Input and LongContext rebuild the byte
 * patterns behind the stored answers, so changing either formula invalidates the table. Results
 * are compared as lower-case hex text, which makes a mismatch readable in the test log.
 */
#include "common/crypto/blake3/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::crypto::blake3 {
namespace {

// The high four bits come first, so 0xaf becomes "af", in lower case as the table has it.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The span only points into s, so the characters must outlive it; this is why the long context is
// held in a named string by the test that uses it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Known answers produced by the b3sum program (an independent implementation) for inputs of
// bytes i mod 251: the plain hash (131 bytes of output, three output blocks), the keyed hash
// under the key below, and derived keys under the short context below and under a 1,300-byte
// context (more than one chunk, as the connection contexts of the VLESS layer are).
struct Vector {
  // Input length in bytes; the content comes from Input(len).
  size_t len;
  // 262 hex digits, for 131 bytes of output; the other three answers have 64 digits, for 32 bytes.
  const char* hash;
  const char* keyed;
  const char* derived;
  const char* derived_long;
};
// The lengths sit around the places where the hasher changes path. 64 bytes fit one block and 65
// need a second; 1024 leaves a single open chunk, while 1025 closes it and creates the first
// parent. 2049 closes two chunks and merges them in PushCv, and 3073 leaves subtrees of 2 and 1
// for Finalize to fold. 4097 and 8193 cause chains of two and three merges. 31744 is 31 chunks: 30
// are closed (binary 11110), so four stack entries wait beside the open one.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d",
     "a119919f0ba8fd3474cacbe0d0337c532043c0fc76d8cea17bacd3762f1b802a"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c",
     "cbc90d4e480cf5346eea876dfcabadf29b7cac2eed6c4e1111188dec7972a30f"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b1197012b1e7d9af4d7cb7bdd1f3bb49a90a9b5dec3ea2bbc6eaebce77f4e470cbf4687093b5352f04e4a4570fba233164e6acc36900e35d185886a827f7ea9bdc1e5c3ce88b095a200e62c10c043b3e9bc6cb9b6ac4dfa51794b02ace9f98779040755",
     "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae",
     "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3",
     "bd56955dad64a088f8a97cc7e8b0a4563ea8dfaa29192392e25ffc24640f1fa7"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc9cc56cb831ffe33ea8e7e1d1df09b26efd2767670066aa82d023b1dfe8ab1b2b7fbb5b97592d46ffe3e05a6a9b592e2949c74160e4674301bc3f97e04903f8c6cf95b863174c33228924cdef7ae47559b10b294acd660666c4538833582b43f82d74",
     "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6",
     "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e",
     "e3a4ad6e674a875f3575bf1a6a5b8f9425c30246cd9d988e38cb44b057e5e34b"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e16e0a4749d6811dd1d6d1265c29729b1b75a9ac346cf93f0e1d7296dfcfd4313b3a227faaaaf7757cc95b4e87a49be3b8a270a12020233509b1c3632b3485eef309d0abc4a4a696c9decc6e90454b53b000f456a3f10079072baaf7a981653221f2c",
     "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72",
     "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a8",
     "d27c31ab94b2bab39b3d310ce12b8393546600a9de7f920db8095b5e0eaa167b"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5",
     "5084e0879d4d1494bbfc473e181f02aa8d97fb46429ab5d4eeaccab966179775"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706",
     "9c9df9a4c85b369f03c537c9c7f4ddd4c881a21350152277218afa28fe299917"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb",
     "272ee29548f2a355ff29a1d24629d80fc8ef1cd4b94a0aaf58272242b67c9c1a"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23",
     "29ed2f447f668a0ad167de84cde4725f63797cdef159f4aef13ca17035f08cdd"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273",
     "a0f67e4837b3c2a50957c0afd767df65d32db356c74dccc6946f2a1d89218088"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b",
     "ff5345d46c1cd0f76e06a87ab9667607fb0fbbccaac2279a5d5456538e093304"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081",
     "edfe80893ecaf026417b5197be1a973440d194cb418bca6026fb40c5a7e2d091"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8",
     "0776bea07129b12d6bd97b3d6e1cb55b0cd4579fa7e5b83c467904ed8a6c0c11"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1",
     "251fd3b8e3e1b6c43be9d64b0f7abc2972d9b58a23272a6e807991359403f54b"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e",
     "9d971cd5c2a9bec7efe99174d76c5826fbaf05e28ed2999a4f32b2e1d1e3a6ea"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6",
     "f62afc94b11191371a0be4343149f860a36ec180db6804bafd0a0e69ff209d2f"},
};

// The keyed constructor takes a bare pointer and reads 32 bytes, which is exactly the length of
// this text; a shorter key would be read past its end.
constexpr std::string_view kKey = "whats the Elvish word for friend";
// 47 bytes, so hashing this context takes a single block, in contrast to LongContext.
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// 1,300 bytes are one full chunk and 276 bytes more, so hashing the context itself closes a chunk
// and builds a parent under the context flag.
std::string LongContext() {
  std::string s;
  // Gives printable characters from 33 to 122. The pattern repeats after 90 characters because 7
  // and 90 share no factor.
  for (int i = 0; i < 1300; ++i) s.push_back(static_cast<char>(33 + (i * 7) % 90));
  return s;
}

// 251 doesn't divide the chunk size, so neighbouring chunks differ: chunk 0 starts with byte 0 and
// chunk 1 with 1024 mod 251 = 20. With mod 256 full chunks would be identical, and mixing up their
// order could go unnoticed.
std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

TEST(Blake3, KnownAnswersInAllModes) {
  const std::string long_ctx = LongContext();
  for (const auto& v : kVectors) {
    // Adds the input length to failure messages, which otherwise would not tell the table rows
    // apart.
    SCOPED_TRACE(v.len);
    const auto in = Input(v.len);
    // 131 bytes are two full output blocks of 64 and 3 bytes of a third, so both the output
    // counter and the cut inside a word are exercised.
    std::vector<uint8_t> out(131);
    Hash(in, out);
    EXPECT_EQ(Hex(out), v.hash);
    // Shorter output is a prefix of longer output, so the 32-byte overload must match the first 64
    // hex digits.
    EXPECT_EQ(Hex(Hash(in)), std::string(v.hash).substr(0, 64));

    // The key is read as raw characters; the cast selects the constructor that takes key bytes.
    Hasher keyed(reinterpret_cast<const uint8_t*>(kKey.data()));
    keyed.Update(in);
    std::array<uint8_t, 32> k{};
    keyed.Finalize(k);
    EXPECT_EQ(Hex(k), v.keyed);

    std::array<uint8_t, 32> d{};
    // Covers the one-shot helper and, through it, Hasher::DeriveKey followed by Update and
    // Finalize.
    DeriveKey(Bytes(kContext), in, d);
    EXPECT_EQ(Hex(d), v.derived);
    // d can be reused because the call overwrites all 32 bytes.
    DeriveKey(Bytes(long_ctx), in, d);
    EXPECT_EQ(Hex(d), v.derived_long);
  }
}

// Input given in pieces of every awkward size hashes as the whole does (block and chunk edges
// falling inside a piece or between pieces).
TEST(Blake3, PiecewiseUpdateEqualsOneShot) {
  // 5,000 bytes are four full chunks and 904 bytes, which are 14 blocks and 8 bytes, so the open
  // chunk ends in a partial block.
  const auto in = Input(5000);
  const auto whole = Hash(in);
  // Pieces of 64 and 1024 end exactly on an edge, so the full block or chunk must wait for the
  // next call. 63, 65 and 1025 drift across the edges, and 4999 leaves a last piece of one byte.
  for (size_t piece : {1, 7, 63, 64, 65, 1000, 1024, 1025, 4999}) {
    SCOPED_TRACE(piece);
    // A new hasher for each size, since Finalize doesn't reset the state.
    Hasher h;
    for (size_t at = 0; at < in.size(); at += piece) {
      // The minimum clips the last piece: with pieces of 7 the final call starts at 4998 and gets
      // 2 bytes.
      h.Update(std::span<const uint8_t>(in).subspan(at, std::min(piece, in.size() - at)));
    }
    std::array<uint8_t, 32> out{};
    h.Finalize(out);
    EXPECT_EQ(Hex(out), Hex(whole));
  }
}

}  // namespace
}  // namespace orvane::crypto::blake3
