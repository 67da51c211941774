// The one key of the decryption and verification targets: 1024 bits keep every execution quick,
// and the ciphertexts and signatures of their seed corpora were made for it by openssl.
#pragma once

namespace qarvex::fuzz {

inline constexpr char kFixedPrivateKey[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXwIBAAKBgQCahEhvW9afvJnk0U76KWO78u4LESVedSlUKE+/8xTT1hyXSR1P\n"
    "uvT5d4GLbKjSami2PEOnTU0SB6G3OKeY4QcviAq1nGrDWzSdHhCFtPvgG0JuNBc4\n"
    "gWUYiipa/QCy9WW0SL+b8MwusEE7T6Keuv3OR21sQCN1kMQlLNABuI5dKQIDAQAB\n"
    "AoGBAIgr5BofeXm0oHtC6rMUHszYPmiKZ8BiyFVeYUnsU4KMww2gZbCKNrJTW1sg\n"
    "G3e0Ryuy2HxsZ2toRmBOEYVtawJd8whFlgExiICzu8gcBMr5GYqZC8+QdrsshTw6\n"
    "N2HMce9J/d/jKoZDKois787ycA5tlOcW7gUSK1uLHjdiaCgBAkEAyQSUgwDo6x8L\n"
    "fpN3K3ZjpxUFb6zSkybOVyT/4p1fcXRS4E2bMusEgMRFc8BSjqurDZFoVNi3IUGF\n"
    "FrSL4h9XaQJBAMTHqFJHzMCkCQgpsTDeXrHkc99Rl25QHB97HRY5JaY3OB2e3lvt\n"
    "/qtPKkU7aGgcKhSGBeNKelo7jo7yDNth38ECQQCyEy2hFAhCacEcA3T5eqpzFEs5\n"
    "kAcHNsRqLKvGTBWGAz971yQaqlnV3ImOLhy0qN0iauLa7xTkEA/felfFHHCpAkEA\n"
    "wOja4o7w84ncMNxukPHu84Z68dsTEVoHt/UBtt+fQSuxH5i3dHgEyfx5/BUZbbbu\n"
    "qeAZtZE2EW+BejFg2VFCAQJBAKCVmto3HgHHX9iVa7haFSCtu/UKlU9Du9oNsODz\n"
    "bLFlhhPGb/cBc7x3Cb8f7Wbk5Fobo5fkTlWwIl+jmY439Gs=\n"
    "-----END RSA PRIVATE KEY-----\n";

}  // namespace qarvex::fuzz
