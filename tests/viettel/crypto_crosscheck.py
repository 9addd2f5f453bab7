#!/usr/bin/python3
"""Checks the shell's envelopes against independent implementations:
PyNaCl (libsodium sealed boxes) and pyca/cryptography (AES-256-GCM)."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from nacl.public import PrivateKey, SealedBox

TOOL = sys.argv.pop(1)


def run(cmd):
    out = subprocess.run([TOOL], input=json.dumps(cmd).encode(), capture_output=True, check=True)
    return json.loads(out.stdout)


def b64(b):
    return base64.b64encode(b).decode()


def device_of(private_key):
    pub = b64(bytes(private_key.public_key))
    return {"installation_id": hashlib.sha256(pub.encode()).hexdigest(), "public_key": pub}


def json_text(pairs):
    # Compact JSON text with keys in the given order, non-ASCII unchanged.
    return ("{" + ",".join(json.dumps(k) + ":" + json.dumps(v, ensure_ascii=False, separators=(",", ":"))
                           for k, v in pairs) + "}").encode()


class SealedBoxes(unittest.TestCase):
    def binding(self, device):
        return {"owner": "chủ@shop.vn", "revision": "r1", "email": "nv@shop.vn", "device": device,
                "grant_id": "g1", "expires_at": 0}

    def test_shell_seal_opens_with_pynacl(self):
        sk = PrivateKey.generate()
        data_key = os.urandom(32)
        binding = self.binding(device_of(sk))
        res = run({"cmd": "seal", "data_key": b64(data_key), "binding": binding})
        self.assertEqual(res["wrapped"]["alg"], "crypto_box_seal")
        plain = SealedBox(sk).decrypt(base64.b64decode(res["wrapped"]["ciphertext"]))
        expected = json_text([("owner", "chủ@shop.vn"), ("revision", "r1"), ("email", "nv@shop.vn"),
                              ("device", binding["device"]["installation_id"]), ("grant_id", "g1"),
                              ("expires_at", 0), ("key", b64(data_key))])
        self.assertEqual(plain, expected)

    def test_pynacl_seal_opens_in_shell(self):
        sk = PrivateKey.generate()
        data_key = os.urandom(32)
        device = device_of(sk)
        text = json_text([("owner", "chủ@shop.vn"), ("revision", "r1"), ("email", "nv@shop.vn"),
                          ("device", device["installation_id"]), ("grant_id", "g1"),
                          ("expires_at", 0), ("key", b64(data_key))])
        box = SealedBox(sk.public_key).encrypt(text)
        res = run({"cmd": "open", "device_secret": b64(bytes(sk)), "binding": self.binding(device),
                   "wrapped": {"alg": "crypto_box_seal", "ciphertext": b64(box)}})
        self.assertEqual(res, {"key": b64(data_key)})
        other = PrivateKey.generate()
        res = run({"cmd": "open", "device_secret": b64(bytes(other)), "binding": self.binding(device),
                   "wrapped": {"alg": "crypto_box_seal", "ciphertext": b64(box)}})
        self.assertEqual(res, {"error": "Grant is not for this device"})

    def test_identity_matches_pynacl_public_key(self):
        sk = PrivateKey.generate()
        self.assertEqual(run({"cmd": "identity", "secret": b64(bytes(sk))}), device_of(sk))


class AesGcmEnvelopes(unittest.TestCase):
    owner, revision = 'ow"ner@shop', "0123abcd"
    aad = b'["ow\\"ner@shop","0123abcd"]'

    def test_shell_envelope_opens_with_cryptography(self):
        res = run({"cmd": "encrypt", "mst": "0101234567", "password": "mật\"khẩu\n", "owner": self.owner,
                   "revision": self.revision})
        data = res["data"]
        self.assertEqual(list(data.keys()), ["alg", "ciphertext", "nonce"])
        self.assertEqual(data["alg"], "AES-256-GCM")
        nonce = base64.b64decode(data["nonce"])
        self.assertEqual(len(nonce), 12)
        plain = AESGCM(base64.b64decode(res["key"])).decrypt(nonce, base64.b64decode(data["ciphertext"]),
                                                             self.aad)
        self.assertEqual(plain, '{"mst":"0101234567","password":"mật\\"khẩu\\n"}'.encode())

    def test_cryptography_envelope_opens_in_shell(self):
        key, nonce = os.urandom(32), os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, b'{"password":"p","mst":"m","x":1}', self.aad)
        data = {"alg": "AES-256-GCM", "nonce": b64(nonce), "ciphertext": b64(ct)}
        res = run({"cmd": "decrypt", "key": b64(key), "data": data, "owner": self.owner,
                   "revision": self.revision})
        self.assertEqual(res, {"mst": "m", "password": "p"})
        wrong_aad = AESGCM(key).encrypt(nonce, b'{"mst":"m","password":"p"}', b'["other","0123abcd"]')
        data["ciphertext"] = b64(wrong_aad)
        res = run({"cmd": "decrypt", "key": b64(key), "data": data, "owner": self.owner,
                   "revision": self.revision})
        self.assertEqual(res, {"error": "Configuration authentication failed"})


if __name__ == "__main__":
    unittest.main()
