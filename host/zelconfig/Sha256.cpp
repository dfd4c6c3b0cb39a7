/*
 * Computes the SHA-256 digest of a byte vector as 64 lower-case hexadecimal digits. Sha256Hex pads
 * a copy of the message to whole 64-byte blocks and passes them in order to Compress, which
 * carries the result from block to block in State.
 */
#include "zelconfig/Sha256.h"

#include <cstdio>

namespace zelconfig {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotr(uint32_t X, unsigned N) {
  // N must be 1 to 31, since a shift by 32 is undefined; the callers pass 2 to 25.
  return (X >> N) | (X << (32 - N));
}

void Compress(uint32_t State[8], const uint8_t Block[64]) {
  uint32_t W[64];
  for (unsigned I = 0; I < 16; I++) {
    // Assembled high byte first, whatever the host's byte order: 01 02 03 04 becomes 0x01020304.
    W[I] = uint32_t(Block[4 * I]) << 24 | uint32_t(Block[4 * I + 1]) << 16 | uint32_t(Block[4 * I + 2]) << 8 |
           uint32_t(Block[4 * I + 3]);
  }
  for (unsigned I = 16; I < 64; I++) {
    uint32_t S0 = Rotr(W[I - 15], 7) ^ Rotr(W[I - 15], 18) ^ (W[I - 15] >> 3);
    uint32_t S1 = Rotr(W[I - 2], 17) ^ Rotr(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  uint32_t V[8];
  for (unsigned I = 0; I < 8; I++) {
    V[I] = State[I];
  }
  for (unsigned I = 0; I < 64; I++) {
    uint32_t S1 = Rotr(V[4], 6) ^ Rotr(V[4], 11) ^ Rotr(V[4], 25);
    uint32_t Choose = (V[4] & V[5]) ^ (~V[4] & V[6]);
    uint32_t T1 = V[7] + S1 + Choose + kRound[I] + W[I];
    uint32_t S0 = Rotr(V[0], 2) ^ Rotr(V[0], 13) ^ Rotr(V[0], 22);
    uint32_t Majority = (V[0] & V[1]) ^ (V[0] & V[2]) ^ (V[1] & V[2]);
    // Runs from the top down so that each value is copied before it is overwritten. Afterwards
    // V[4] holds the old V[3], to which T1 is added.
    for (unsigned K = 7; K > 0; K--) {
      V[K] = V[K - 1];
    }
    V[4] += T1;
    V[0] = T1 + S0 + Majority;
  }
  for (unsigned I = 0; I < 8; I++) {
    // Unsigned addition wraps modulo 2^32, as the algorithm requires.
    State[I] += V[I];
  }
}

} // namespace

std::string Sha256Hex(const std::vector<uint8_t> &Bytes) {
  uint32_t State[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> Padded(Bytes);
  uint64_t Bits = uint64_t(Bytes.size()) * 8;
  Padded.push_back(0x80);
  // Leaves 8 bytes for the length. A 3-byte message gets 52 zeros and fills one block; a 56-byte
  // one is already past the mark and needs a second.
  while (Padded.size() % 64 != 56) {
    Padded.push_back(0);
  }
  for (int Shift = 56; Shift >= 0; Shift -= 8) {
    Padded.push_back(static_cast<uint8_t>(Bits >> Shift));
  }
  for (size_t At = 0; At < Padded.size(); At += 64) {
    Compress(State, Padded.data() + At);
  }
  std::string Hex;
  char Digits[9];
  for (uint32_t Word : State) {
    // Leading zeros are kept, so each word gives exactly eight digits.
    std::snprintf(Digits, sizeof(Digits), "%08x", Word);
    Hex += Digits;
  }
  return Hex;
}

} // namespace zelconfig
