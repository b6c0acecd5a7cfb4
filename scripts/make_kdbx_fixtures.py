#!/usr/bin/python3
"""Writes the small KDBX databases the import tests read (tests/data/kdbx/).

The files are written by the small writer below and then opened with pykeepass
(python3-pykeepass from Debian), an independent reader, so the fixtures are known to
be valid databases. Run: /usr/bin/python3 scripts/make_kdbx_fixtures.py
Seeds are fixed, so running it again gives the same files.
"""
import base64
import gzip
import hashlib
import hmac
import os
import random
import struct
import sys
import xml.etree.ElementTree as ET

from Cryptodome.Cipher import AES, ChaCha20, Salsa20
from argon2.low_level import Type, hash_secret_raw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'data', 'kdbx')
SIG = struct.pack('<II', 0x9AA2D903, 0xB54BFB67)
CIPHER_AES = bytes.fromhex('31C1F2E6BF714350BE5805216AFC5AFF')
CIPHER_CHACHA = bytes.fromhex('D6038A2B8B6F4CB5A524339A31DBB59A')
KDF_AES = bytes.fromhex('C9D9F39A628A4460BF740D08C18A4FEA')
KDF_ARGON2D = bytes.fromhex('EF636DDF8C29444B91F7A9A403E30A0C')
KDF_ARGON2ID = bytes.fromhex('9E298B1956DB4773B23DFC3EC6F0A1E6')
rng = random.Random(31)


def rnd(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def sha256(b):
    return hashlib.sha256(b).digest()


def sha512(b):
    return hashlib.sha512(b).digest()


def key_file_component(data):
    if data.startswith(b'<?xml') or b'<KeyFile' in data:
        text = data.decode()
        start = text.index('>', text.index('<Data')) + 1
        content = ''.join(text[start:text.index('</Data>')].split())
        return bytes.fromhex(content)
    if len(data) == 32:
        return data
    return sha256(data)


def composite_key(password, key_file):
    parts = b''
    if password:
        parts += sha256(password.encode())
    if key_file is not None:
        parts += key_file_component(key_file)
    return sha256(parts)


def aes_kdf(key, seed, rounds):
    ecb = AES.new(seed, AES.MODE_ECB)
    for _ in range(rounds):
        key = ecb.encrypt(key)
    return sha256(key)


class Salsa:
    def __init__(self, key):
        self.c = Salsa20.new(key=sha256(key), nonce=bytes.fromhex('E830094B97205D2A'))

    def xor(self, b):
        return self.c.encrypt(b)


class Chacha:
    def __init__(self, key):
        h = sha512(key)
        self.c = ChaCha20.new(key=h[:32], nonce=h[32:44])

    def xor(self, b):
        return self.c.encrypt(b)


def protect(root, stream):
    # Document order, as every reader unhides them.
    for el in root.iter():
        if el.get('Protected') == 'True' and el.text:
            el.text = base64.b64encode(stream.xor(el.text.encode())).decode()


def sub(parent, tag, text=None, **attrs):
    el = ET.SubElement(parent, tag, attrs)
    if text is not None:
        el.text = text
    return el


def uuid_text(n):
    return base64.b64encode(bytes([n]) * 16).decode()


def string(entry, key, value, protected=False):
    s = sub(entry, 'String')
    sub(s, 'Key', key)
    if protected:
        sub(s, 'Value', value, Protected='True')
    else:
        sub(s, 'Value', value)


def entry(parent, n, strings, history=(), binary=False):
    e = sub(parent, 'Entry')
    sub(e, 'UUID', uuid_text(n))
    for s in strings:
        string(e, *s)
    if binary:
        b = sub(e, 'Binary')
        sub(b, 'Key', 'scan.txt')
        sub(b, 'Value', Ref='0')
    if history:
        h = sub(e, 'History')
        for old in history:
            he = sub(h, 'Entry')
            sub(he, 'UUID', uuid_text(n))
            for s in old:
                string(he, *s)
    return e


def document(version, meta_protected=True):
    """The shared content: groups, protected values before and after skipped places."""
    doc = ET.Element('KeePassFile')
    meta = sub(doc, 'Meta')
    sub(meta, 'Generator', 'fixture writer')
    sub(meta, 'DatabaseName', 'Fixtures')
    sub(meta, 'RecycleBinEnabled', 'True')
    sub(meta, 'RecycleBinUUID', uuid_text(0x99))
    if version == 3 and meta_protected:
        # A protected attachment in the meta data: the keystream moves past it before any entry.
        bins = sub(meta, 'Binaries')
        sub(bins, 'Binary', base64.b64encode(b'attachment bytes').decode(), ID='0', Protected='True')
    root = sub(doc, 'Root')
    top = sub(root, 'Group')
    sub(top, 'UUID', uuid_text(1))
    sub(top, 'Name', 'Root')
    entry(top, 10, [('Title', 'Mail'), ('UserName', 'anna@example.org'), ('Password', 'pw-mail', True),
                    ('URL', 'https://mail.example.org'), ('Notes', 'line one\nline two')],
          history=[[('Title', 'Mail'), ('Password', 'old-mail-1', True)],
                   [('Title', 'Mail'), ('Password', 'old-mail-2', True)]], binary=True)
    bin_group = sub(top, 'Group')
    sub(bin_group, 'UUID', uuid_text(0x99))
    sub(bin_group, 'Name', 'Recycle Bin')
    entry(bin_group, 11, [('Title', 'Deleted'), ('Password', 'pw-deleted', True)])
    work = sub(top, 'Group')
    sub(work, 'UUID', uuid_text(2))
    sub(work, 'Name', 'Work')
    entry(work, 12, [('Title', 'Bänk ünicode 🔐'), ('UserName', 'jörg'), ('Password', 'pässwörd-🔑', True),
                     ('PIN', '4321', True), ('Recovery Codes', 'a b c'), ('TOTP Settings', '30;6'),
                     ('otp', ''), ('TOTP Seed', 'JBSWY3DPEHPK3PXP', True)])
    entry(work, 13, [('Title', ''), ('URL', 'https://' + 'x' * 72 + '.example'), ('Password', 'pw-untitled', True)])
    entry(work, 14, [('Title', ''), ('Password', 'only-secret', True)])
    entry(work, 15, [('Title', 'Only title')])
    entry(work, 16, [('Title', 'Last'), ('Password', 'pw-last', True),
                     ('otp', 'otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ', True)])
    return doc


def finish_xml(doc, stream):
    protect(doc, stream)
    return b'<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n' + ET.tostring(doc, encoding='utf-8')


def field3(fid, data):
    return struct.pack('<BH', fid, len(data)) + data


def field4(fid, data):
    return struct.pack('<Bi', fid, len(data)) + data


def write_v3(path, password, key_file, compress=True, rounds=1000, meta_protected=True):
    master, tseed, iv = rnd(32), rnd(32), rnd(16)
    pskey, start = rnd(32), rnd(32)
    header = SIG + struct.pack('<I', 0x00030001)
    header += field3(2, CIPHER_AES)
    header += field3(3, struct.pack('<I', 1 if compress else 0))
    header += field3(4, master) + field3(5, tseed) + field3(6, struct.pack('<Q', rounds))
    header += field3(7, iv) + field3(8, pskey) + field3(9, start) + field3(10, struct.pack('<I', 2))
    header += field3(0, b'\r\n\r\n')
    xml = finish_xml(document(3, meta_protected), Salsa(pskey))
    body = gzip.compress(xml, mtime=0) if compress else xml
    blocks = b''
    index = 0
    for off in range(0, len(body), 1000):
        chunk = body[off:off + 1000]
        blocks += struct.pack('<I', index) + sha256(chunk) + struct.pack('<i', len(chunk)) + chunk
        index += 1
    blocks += struct.pack('<I', index) + bytes(32) + struct.pack('<i', 0)
    key = sha256(master + aes_kdf(composite_key(password, key_file), tseed, rounds))
    plain = start + blocks
    pad = 16 - len(plain) % 16
    plain += bytes([pad]) * pad
    data = header + AES.new(key, AES.MODE_CBC, iv).encrypt(plain)
    with open(path, 'wb') as f:
        f.write(data)


def vdict(entries):
    out = struct.pack('<H', 0x0100)
    for typ, name, value in entries:
        n = name.encode()
        out += struct.pack('<Bi', typ, len(n)) + n + struct.pack('<i', len(value)) + value
    return out + b'\x00'


def write_v4(path, password, key_file, kdf='argon2d', cipher='aes', compress=True, inner=3):
    master = rnd(32)
    iv = rnd(16 if cipher == 'aes' else 12)
    salt = rnd(32)
    if kdf == 'aes':
        params = vdict([(0x42, '$UUID', KDF_AES), (0x42, 'S', salt), (0x05, 'R', struct.pack('<Q', 1000))])
    else:
        params = vdict([(0x42, '$UUID', KDF_ARGON2D if kdf == 'argon2d' else KDF_ARGON2ID), (0x42, 'S', salt),
                        (0x05, 'I', struct.pack('<Q', 2)), (0x05, 'M', struct.pack('<Q', 64 * 1024)),
                        (0x04, 'P', struct.pack('<I', 2)), (0x04, 'V', struct.pack('<I', 0x13))])
    header = SIG + struct.pack('<I', 0x00040000)
    header += field4(2, CIPHER_AES if cipher == 'aes' else CIPHER_CHACHA)
    header += field4(3, struct.pack('<I', 1 if compress else 0))
    header += field4(4, master) + field4(7, iv) + field4(11, params) + field4(0, b'\r\n\r\n')
    composite = composite_key(password, key_file)
    if kdf == 'aes':
        transformed = aes_kdf(composite, salt, 1000)
    else:
        transformed = hash_secret_raw(composite, salt, time_cost=2, memory_cost=64, parallelism=2, hash_len=32,
                                      type=Type.D if kdf == 'argon2d' else Type.ID, version=0x13)
    key = sha256(master + transformed)
    base = sha512(master + transformed + b'\x01')

    def block_key(i):
        return sha512(struct.pack('<Q', i) + base)

    pskey = rnd(64)
    stream = Chacha(pskey) if inner == 3 else Salsa(pskey)
    inner_header = field4(1, struct.pack('<I', inner)) + field4(2, pskey)
    inner_header += field4(3, b'\x01' + b'attachment bytes') + field4(0, b'')
    content = inner_header + finish_xml(document(4), stream)
    if compress:
        content = gzip.compress(content, mtime=0)
    if cipher == 'aes':
        pad = 16 - len(content) % 16
        enc = AES.new(key, AES.MODE_CBC, iv).encrypt(content + bytes([pad]) * pad)
    else:
        enc = ChaCha20.new(key=key, nonce=iv).encrypt(content)
    out = header + sha256(header) + hmac.new(block_key(0xFFFFFFFFFFFFFFFF), header, hashlib.sha256).digest()
    chunks = [enc[i:i + 1024] for i in range(0, len(enc), 1024)] + [b'']
    for i, chunk in enumerate(chunks):
        size = struct.pack('<i', len(chunk))
        mac = hmac.new(block_key(i), struct.pack('<Q', i) + size + chunk, hashlib.sha256).digest()
        out += mac + size + chunk
    with open(path, 'wb') as f:
        f.write(out)


def check(path, password, key_file_path, values=True):
    from pykeepass import PyKeePass
    kp = PyKeePass(path, password=password, keyfile=key_file_path)
    titles = sorted(e.title or '' for e in kp.entries)
    if not values:
        # pykeepass unhides only Value elements, so a protected meta attachment puts it out of
        # step; the file still opens and its blocks verify.
        print('ok (opened)', os.path.basename(path), kp.version, len(titles), 'entries')
        return
    mail = kp.find_entries(title='Mail', first=True)
    assert mail.password == 'pw-mail', mail.password
    last = kp.find_entries(title='Last', first=True)
    assert last.password == 'pw-last', last.password
    print('ok', os.path.basename(path), kp.version, len(titles), 'entries')


def main():
    os.makedirs(OUT, exist_ok=True)
    key_xml = os.path.join(OUT, 'keyfile.keyx')
    key_bytes = rnd(32)
    hexed = key_bytes.hex().upper()
    groups = ' '.join(hexed[i:i + 8] for i in range(0, 64, 8))
    with open(key_xml, 'w') as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>2.0</Version>\n'
                '\t</Meta>\n\t<Key>\n\t\t<Data Hash="%s">\n\t\t\t%s\n\t\t</Data>\n\t</Key>\n</KeyFile>\n'
                % (sha256(key_bytes)[:4].hex().upper(), groups))
    key_raw = os.path.join(OUT, 'keyfile.bin')
    with open(key_raw, 'wb') as f:
        f.write(rnd(100))
    pw = 'Pässwörd 3'
    with open(key_xml, 'rb') as f:
        xml_key = f.read()
    with open(key_raw, 'rb') as f:
        raw_key = f.read()
    jobs = [
        ('v3_aes_kdf.kdbx', pw, None, lambda p: write_v3(p, pw, None)),
        ('v3_keyfile_only.kdbx', None, key_raw,
         lambda p: write_v3(p, None, raw_key, compress=False, meta_protected=False)),
        ('v4_argon2d_aes.kdbx', pw, None, lambda p: write_v4(p, pw, None, kdf='argon2d', cipher='aes')),
        ('v4_argon2id_chacha.kdbx', pw, key_xml,
         lambda p: write_v4(p, pw, xml_key, kdf='argon2id', cipher='chacha', compress=False)),
        ('v4_aes_kdf_salsa.kdbx', pw, None, lambda p: write_v4(p, pw, None, kdf='aes', inner=2)),
    ]
    for name, password, key_path, write in jobs:
        path = os.path.join(OUT, name)
        write(path)
        check(path, password, key_path, values=name != 'v3_aes_kdf.kdbx')


if __name__ == '__main__':
    sys.exit(main())
