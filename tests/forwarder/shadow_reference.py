"""Encrypts standard input the way a shadowsocks stream peer does, without the forwarder's code.

    shadow_reference.py METHOD PASSWORD_HEX IV_HEX < plain > cipher

The key comes from the password as EVP_BytesToKey(MD5, no salt, one round) makes it, written
out here with hashlib; the block and RC4 ciphers (and chacha20, whose OpenSSL form with a zero
32-bit counter word in front of the 8-byte nonce is the original construction) run in the
openssl command; salsa20 and the table method are written out below.
"""

import hashlib
import struct
import subprocess
import sys

# method: (key bytes, openssl cipher, needs the legacy provider)
OPENSSL_METHODS = {
    "aes-128-cfb": (16, "aes-128-cfb", False),
    "aes-192-cfb": (24, "aes-192-cfb", False),
    "aes-256-cfb": (32, "aes-256-cfb", False),
    "des-cfb": (8, "des-cfb", True),
    "bf-cfb": (16, "bf-cfb", True),
    "cast5-cfb": (16, "cast5-cfb", True),
    "rc4": (16, "rc4", True),
}


def bytes_to_key(password, size):
    material, digest = b"", b""
    while len(material) < size:
        digest = hashlib.md5(digest + password).digest()
        material += digest
    return material[:size]


def openssl(cipher, key, iv, data, legacy):
    command = ["openssl", "enc", "-" + cipher, "-e", "-nosalt", "-K", key.hex()]
    if iv:
        command += ["-iv", iv.hex()]
    if legacy:
        command += ["-provider", "legacy", "-provider", "default"]
    return subprocess.run(command, input=data, capture_output=True, check=True).stdout


def rotl(value, count):
    return ((value << count) & 0xFFFFFFFF) | (value >> (32 - count))


def salsa20_block(key, nonce, counter):
    c = struct.unpack("<4I", b"expand 32-byte k")
    k = struct.unpack("<8I", key)
    n = struct.unpack("<2I", nonce)
    x = [c[0], k[0], k[1], k[2], k[3], c[1], n[0], n[1],
         counter & 0xFFFFFFFF, counter >> 32, c[2], k[4], k[5], k[6], k[7], c[3]]
    start = list(x)

    def quarter(a, b, c, d):
        x[b] ^= rotl((x[a] + x[d]) & 0xFFFFFFFF, 7)
        x[c] ^= rotl((x[b] + x[a]) & 0xFFFFFFFF, 9)
        x[d] ^= rotl((x[c] + x[b]) & 0xFFFFFFFF, 13)
        x[a] ^= rotl((x[d] + x[c]) & 0xFFFFFFFF, 18)

    for _ in range(10):
        quarter(0, 4, 8, 12), quarter(5, 9, 13, 1), quarter(10, 14, 2, 6), quarter(15, 3, 7, 11)
        quarter(0, 1, 2, 3), quarter(5, 6, 7, 4), quarter(10, 11, 8, 9), quarter(15, 12, 13, 14)
    return struct.pack("<16I", *((a + b) & 0xFFFFFFFF for a, b in zip(x, start)))


def salsa20(key, nonce, data):
    stream = b"".join(salsa20_block(key, nonce, i) for i in range((len(data) + 63) // 64))
    return bytes(a ^ b for a, b in zip(data, stream))


# The eSTREAM Salsa20 vector for the 256-bit key 80 00 .. 00 and a zero IV: a check of the
# function above before anything is trusted to it.
assert salsa20_block(b"\x80" + bytes(31), bytes(8), 0)[:16].hex() == \
    "e3be8fdd8beca2e3ea8ef9475b29a6e7"


def table(password):
    a = struct.unpack("<Q", hashlib.md5(password).digest()[:8])[0]
    order = list(range(256))
    for i in range(1, 1024):
        order.sort(key=lambda x: a % (x + i))  # list.sort is stable
    return bytes(order)


def encrypt(method, password, iv, data):
    if method in OPENSSL_METHODS:
        size, cipher, legacy = OPENSSL_METHODS[method]
        return openssl(cipher, bytes_to_key(password, size), iv, data, legacy)
    if method == "rc4-md5":
        key = hashlib.md5(bytes_to_key(password, 16) + iv).digest()
        return openssl("rc4", key, b"", data, True)
    if method == "chacha20":
        return openssl("chacha20", bytes_to_key(password, 32), bytes(8) + iv, data, False)
    if method == "salsa20":
        return salsa20(bytes_to_key(password, 32), iv, data)
    if method in ("table", ""):
        return data.translate(table(password))
    sys.exit("no reference for " + method)


def main():
    method, password, iv = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    sys.stdout.buffer.write(encrypt(method, password, iv, sys.stdin.buffer.read()))


if __name__ == "__main__":
    main()
