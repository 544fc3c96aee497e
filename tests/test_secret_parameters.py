"""Secret parameter values decrypted with cryptography. Needs the C++ helper
korvane_project_tool (tests/project_tool.py finds it)."""
import base64

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from project_tool import needs_tool, run_tool

pytestmark = needs_tool

PROJECT_ID = "0B9C5F1E3A4D4E2F9A8B7C6D5E4F3A2B"
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


@pytest.fixture(scope="module", params=[2048, 3072])
def key(request, tmp_path_factory):
    private = rsa.generate_private_key(public_exponent=65537, key_size=request.param)
    pem = private.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    path = tmp_path_factory.mktemp("key") / "public.pem"
    path.write_bytes(pem)
    return private, str(path)


def encrypt(pem_path, value):
    result = run_tool("encrypt", pem_path, PROJECT_ID, value)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("value", ["pw", "", "späß = x", "x" * 100])
def test_ciphertext_decrypts_to_the_project_id_and_the_value(key, value):
    private, pem_path = key
    first, second = encrypt(pem_path, value), encrypt(pem_path, value)
    assert first != second  # fresh OAEP seed
    for text in (first, second):
        raw = base64.b64decode(text, validate=True)
        assert base64.b64encode(raw).decode() == text  # standard alphabet, padded, one line
        assert len(raw) == private.key_size // 8
        plain = private.decrypt(raw, OAEP)
        assert plain == f"0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b={value}".encode()
    if private.key_size == 2048:
        assert len(first) == 344 and first.endswith("==")


def test_plaintext_longer_than_the_key_allows_fails(key):
    private, pem_path = key
    room = private.key_size // 8 - 66 - 37  # OAEP with SHA-256, minus the id and "="
    assert private.decrypt(base64.b64decode(encrypt(pem_path, "y" * room)), OAEP).endswith(b"y" * room)
    result = run_tool("encrypt", pem_path, PROJECT_ID, "y" * (room + 1))
    assert result.returncode == 1
    assert result.stderr.strip() == "encryption failed"
