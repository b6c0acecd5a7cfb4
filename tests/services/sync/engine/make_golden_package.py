#!/usr/bin/env python3
"""Writes golden_package.h: a sealed sync package made independently of the C++ code
(Python 'cryptography'), with the key pairs that open it. Run once; the output is checked in."""
import base64, hashlib, json, os, struct
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = "quorvan-sync-package-v1"

def pem_pair():
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    priv = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.NoEncryption()).decode()
    pub = k.public_key().public_bytes(serialization.Encoding.PEM,
                                      serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return k, priv, pub

def lp(texts):
    return b"".join(struct.pack(">I", len(t.encode())) + t.encode() for t in texts)

def signed_bytes(p, purpose):
    return lp([LABEL, p["alg"], str(p["keyVersion"]), purpose, p["senderDeviceId"], p["recipientDeviceId"],
               str(p["timestamp"]), p["requestId"], p["encryptedSessionKey"], p["nonce"], p["ciphertext"], p["mac"]])

sk, spriv, spub = pem_pair()
rk, rpriv, rpub = pem_pair()
payload = {"hello": "world", "n": 7, "list": [1, 2, 3]}
purpose = "request /sync/negotiate"
session = os.urandom(32)
nonce = os.urandom(12)
box = AESGCM(session).encrypt(nonce, json.dumps(payload, separators=(",", ":")).encode(), None)
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
pkg = {
    "senderDeviceId": "device-sender",
    "recipientDeviceId": "device-recipient",
    "encryptedSessionKey": base64.b64encode(rk.public_key().encrypt(base64.b64encode(session), oaep)).decode(),
    "nonce": base64.b64encode(nonce).decode(),
    "ciphertext": base64.b64encode(box[:-16]).decode(),
    "mac": base64.b64encode(box[-16:]).decode(),
    "timestamp": 1765000000123,
    "requestId": "cmVxdWVzdC1pZC0wMDAwMQ==",
    "alg": "rsa-pss-sha256",
    "keyVersion": 1,
    "signature": "",
}
pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
pkg["signature"] = base64.b64encode(sk.sign(signed_bytes(pkg, purpose), pss, hashes.SHA256())).decode()

fixed = dict(pkg, encryptedSessionKey="RVNL", nonce="Tk9OQ0U=", ciphertext="Q1Q=", mac="TUFD", signature="")
out = {
    "senderPrivateKey": spriv, "senderPublicKey": spub,
    "recipientPrivateKey": rpriv, "recipientPublicKey": rpub,
    "purpose": purpose, "payload": payload, "package": pkg,
    "fixedPackage": fixed,
    "fixedSignedBytesSha256": hashlib.sha256(signed_bytes(fixed, purpose)).hexdigest(),
}
with open(os.path.join(os.path.dirname(__file__), "golden_package.h"), "w") as f:
    f.write("#pragma once\n\n// Written by make_golden_package.py; do not edit.\n")
    f.write("inline constexpr const char* kGoldenPackageJson = R\"golden(")
    f.write(json.dumps(out, indent=1))
    f.write(")golden\";\n")
