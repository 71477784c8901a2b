#!/usr/bin/env python3
"""Independent SipHash-1-3 reference (64-bit output), written from the algorithm
description, used to produce the expected values of hash_test.cpp.

Input i is bytes(range(i)) for the lengths printed, keys zero and the keys
k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908."""

M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & M; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & M; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & M; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & M; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(data, k0=0, k1=0, c=1, d=3):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    full = len(data) // 8 * 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, full, 8)]
    blocks.append(int.from_bytes(data[full:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        for _ in range(c):
            v = sipround(v)
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        v = sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


if __name__ == "__main__":
    lengths = [0, 1, 7, 8, 9, 15, 16, 17, 63, 64]
    for n in lengths:
        print(f"  {{{n}, 0x{siphash(bytes(range(n))):016x}ull, "
              f"0x{siphash(bytes(range(n)), 0x0706050403020100, 0x0F0E0D0C0B0A0908):016x}ull}},")
    print("c:\\xff", f"{siphash(b'c:' + bytes([0xFF])):016x}")
    # SipHash-2-4 of the reference paper's 15-byte message, checks this script's rounds.
    print("2-4 paper", f"{siphash(bytes(range(15)), 0x0706050403020100, 0x0F0E0D0C0B0A0908, 2, 4):016x}")
