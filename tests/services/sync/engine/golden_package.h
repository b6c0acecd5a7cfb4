#pragma once

// Written by make_golden_package.py; do not edit.
inline constexpr const char* kGoldenPackageJson = R"golden({
 "senderPrivateKey": "-----BEGIN RSA PRIVATE KEY-----\nMIIEogIBAAKCAQEAkKDrscE5S8qsUvm+ts4tXC+j89QvycMGtcwrjrle/kmmjPcs\nrytHcJi9yJHMb7uGVjozZbmAS1rV5QQ4hVlHWkB875m2CqyOidJZSic/tBppphSB\nJJsItxORWc9vDgXxdy1I7bDg/eYzEdUp5KQ9pPE9Om1J2HWx0Luo1z7QuzMWawN/\ntU4Ai7HtBLQMpMHrDBmQbrGMqwND6YFhhMQHORZWgyEoGvg1cBYdlsVom1bIAk6r\nPJwNMkMOZdFBELrY4V6uzaYVd+xE3RFrE/6BLA9+CrvrCdjGS/sVGlgp90Fm9rCi\nB7Cs9etIcazXbr771C8YwMJS23Oxb0YdSZ0dAwIDAQABAoIBABIl1x1haQ6dGl15\nEBjBK0jvg2ujmvF+wtdKDMcmdIiE9lym4VkDnb2/tMS3osb8aWFlgTCJA9OwzLkl\ne/AjoUPuZp7sEz8oouQhXGnlHeW8ELixxviwaXoLfwgdcsp4LXHuYUHOGZVSbuMU\nc+LIRyHs0WmE8Ci0sADIo2mK7McodCAXyiyLIsna62kwm5XC55rJHjLSwbDzsue4\nkn+R2zIyCghajD18ZChWn9UG38zzhw7DM5aHU66BVEIgXmxkDyy4EGLjSs57MjQt\nSKTXIo4ogAqaR1pVKTx4AUaIyOIf7pqJ09jIYwLi3Zr64oQIri43m7F6hO2Dubok\nzmfSSfUCgYEAxVdjeppQv0lw7e0DGwM7uK41Vyo8icoEIbg9hytzinb/eDTj7Soe\n7wo4hPj77f6BFr4Z5yM/fEaKaz7dC/KXHZEIWyNEVNRMSH7IRNZccMWqr41JUFq/\n+SvxMPgrb9Az6VzDwdyue4LSO2+AQ10IGPyX76jDKkyx+0cIh/0RK6cCgYEAu55g\nHd/w5sNoMmBVSafr+z6hN1rPXdHO9sCq3y9q5KNrLX0maKeUWRmeZXbuE/dGCpny\nSrr+JDAZPfLuZm+DxEFPNdQjOKNQRVt0CXT5W05QEU7Z6VjFqmkr+KGuutcZq8iz\nYa6iwQuP9Af+7QrIJCQhgaAnbap1N4XxFDaX/0UCgYADozC6Oc3zOK9UM2IzRUP8\ni3mAOc8T2x1oYbUAoNRoYPkkhhUNchFP5qhUCyLZqC9I9AgWMpgg+kvi3i3E4pvW\nd63nwCaqSZ9+VpfqbOkXSw1yXvBTAtk3BpBTjr9+OCA81PDmyeKNdEPbxJpgo35a\nt401Za7zQKanMw/9MbT3UQKBgDpM+5cs+IHs5NsKnlYWDTl0e8pkuJ1xzftVYYOb\nC39i3LI0+pN4x5tsX5EuBMtFgolWzzizpLeADsf2TmicbHi2xrN2aT93WEFFKuip\nZbcevbizJPni8QGETvqi21YJ81szMbK//qk4O5JcTbZBLHI2nAbYyofEeUo4n/Jl\nCJR1AoGAAfngxEhTlL9XxilFGbGwt1qPF8jJJFtTYUGwB7kf9G1WemkJGcf18FXS\nq3ez1+VkkKyrgQ26djCMqPnSgmogSaGRtFDyF3RO4dBvo1tZbCWoQyDzCkCF0prB\ncsTzJ3SGkvYOrVkCQznx2FNadhl1vUP7m5/+Lc1TTRm4V64CuwI=\n-----END RSA PRIVATE KEY-----\n",
 "senderPublicKey": "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAkKDrscE5S8qsUvm+ts4t\nXC+j89QvycMGtcwrjrle/kmmjPcsrytHcJi9yJHMb7uGVjozZbmAS1rV5QQ4hVlH\nWkB875m2CqyOidJZSic/tBppphSBJJsItxORWc9vDgXxdy1I7bDg/eYzEdUp5KQ9\npPE9Om1J2HWx0Luo1z7QuzMWawN/tU4Ai7HtBLQMpMHrDBmQbrGMqwND6YFhhMQH\nORZWgyEoGvg1cBYdlsVom1bIAk6rPJwNMkMOZdFBELrY4V6uzaYVd+xE3RFrE/6B\nLA9+CrvrCdjGS/sVGlgp90Fm9rCiB7Cs9etIcazXbr771C8YwMJS23Oxb0YdSZ0d\nAwIDAQAB\n-----END PUBLIC KEY-----\n",
 "recipientPrivateKey": "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAtQAzQWspl7zu6FNLbUwWqND8C77hQkJGVbJ/SqAZ+TDYWYr0\nJjaOcR0YcjULKWe30UqgqqrTYOv436ckbWPHpR9W24GYCIy9XaKJfnz3d3zWzfXH\nMFaPJW1JTp6ncWT+p9PcCExoEPM8WMJOuACeBl0Fg8KLV6LRkvQbEb+zgkqkZq1Y\nOsPfvcLbM5SlQMZ1CPAw4+fzfKj3VH+sKDsgVy5zhDwskBTd6bSxOC31bpxsVU3I\n7Wyl26C33fHXFkCJh3FC/uPRjusBA64Qt4kAnGK6Y+lLIqdUtwvnzAAoZ9EWY3Pc\nbgYcMMSYlflsrNn3Zo1vUd2l7jEY4EX3mqhbtQIDAQABAoIBAAqLiJuYQjPrF8zP\nmYE0dyIpDB4lEJubH9zl9CuQA04KI039iKGMo8+BlJyGwZqNG9+k0OfQjFXFDwVS\nCA8aypVbVjnzUBJjcgmOqs2vOyhUzMZID5hIhWN2qALdab+d/4Yd6N+k5UU43pGv\nPwXSUg092yXk2NhnYygEHRWeImJbR1Mnsbo9rTGIIOpZ4ROaeDjs4d83r8bn9bO3\nvhnAGm72bIKwaE00MoioWEqKsMTILd3FEv4JKEhXj1ybzFnExiBxRs9dIkYNmdVZ\n1zCzdKIXplEOj/okdeWt1ZJnVdzs/JfQHQERxuf/tKAxNBOOzaAa3LrPulfUPVRr\n+0AJ0OECgYEA8dLWYvu1wxkCan8LvottoZs1jp9+s8s2pJzJi/d0Q1I/SvWudAUW\nfXP/i2A3EMA8vXWI+B9tm4wF1jehWIDrhjJhMP2FHIFjvK5W78f9U/gdPxNJdlff\noAV9XorbMtVBQVgv/6tKyZhq49yw07Q3K3GUu5bvLV25qUDanwMawhECgYEAv5yQ\n2E7t94HmFHtyMvzZtvwqTfWAxZThJWGgKydA5okg8XsJeDP6DCVH10KJy/b042Me\nnrCvsKsAd7mdDgFkzHNDXgzzXZOLDTNsv7PL0Rnxnz/7cyr256bbuZdaEM9Z0A0b\nMuqHNKl++emxQ31xian0+Dr2WZK9midfHuKCG2UCgYA/Se7R+Q6ZAPKg7J8mP1dx\n9C0QJq4CYCzs6BvXhevnsp7d/26o7qv0KWe4EnZW6/j5nMk8Jv2IuBzO88BGaXc6\np/TH3ZH44+Q2fWpDVxP15fnBiEqxrk3Yk5c8Jxs3MpjhgTMOtsXb/Qf8msWson3N\n4OwMLHRsaxssMM0G0MkwAQKBgQCWYCBIskENsrNHtc3c+BVBB0uIHTjvVzUO6jwS\nQd8sTcg926qF3HzLlWJ5LG4KVYjA/6QjNFTdmIZob5IzUKKz1W20XQONl+JT/NzG\n4ir9speuvD7xlnFpQclFMOPtN12r6u1Cm0565N6S8XU9mzBEss5fFZ8KkyAb3/RF\nv8wOBQKBgQCTCujkjpNEw8+JpIbaQMl0dFcxY2rnoyrOIZRSjL6azAMkzroyA6Jx\ncDH8XFq9YOGg++nVHThw4RUOjgHBFBvgtxE2c1jegrwZ3pva0sG14vMc3P/zG56w\n/bm0WZBJdeIIhfUUUNSKSfx7g/ggAuX0VJx000Vfww6t0eSBW4LPkA==\n-----END RSA PRIVATE KEY-----\n",
 "recipientPublicKey": "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtQAzQWspl7zu6FNLbUwW\nqND8C77hQkJGVbJ/SqAZ+TDYWYr0JjaOcR0YcjULKWe30UqgqqrTYOv436ckbWPH\npR9W24GYCIy9XaKJfnz3d3zWzfXHMFaPJW1JTp6ncWT+p9PcCExoEPM8WMJOuACe\nBl0Fg8KLV6LRkvQbEb+zgkqkZq1YOsPfvcLbM5SlQMZ1CPAw4+fzfKj3VH+sKDsg\nVy5zhDwskBTd6bSxOC31bpxsVU3I7Wyl26C33fHXFkCJh3FC/uPRjusBA64Qt4kA\nnGK6Y+lLIqdUtwvnzAAoZ9EWY3PcbgYcMMSYlflsrNn3Zo1vUd2l7jEY4EX3mqhb\ntQIDAQAB\n-----END PUBLIC KEY-----\n",
 "purpose": "request /sync/negotiate",
 "payload": {
  "hello": "world",
  "n": 7,
  "list": [
   1,
   2,
   3
  ]
 },
 "package": {
  "senderDeviceId": "device-sender",
  "recipientDeviceId": "device-recipient",
  "encryptedSessionKey": "gkd9wWWr/2ilS9rrsGvwz8te1pwIfzVJlPPKDenaLfTxjYjTyntqcdDv31d2wM0fnEeYqz8aHwgH5bhrrvXUneYVi7qdUEOd9g2vs3lNCQdmx/QSWkSmUS8h01P6wt0c1ie4xNgQxvWlXuPB6W/mgOwMs1nJ5h3D1XN0O/9ZmFrRrHWo65mn0VkHov+eRcO97AjsgsJr9UbR31ZkM88X2fV+03nDXqvVTuoTnEoN55BEk7E744bdG32k4edY9z54gvZ+6DIL812rUFwlYuaaob+fQErxSLWl+9GKKOW2z7//tvVReyvTBZfDTi83XpZlN3QBQCGHSgQWGeKDAEG2bQ==",
  "nonce": "rugx2+/4yOW7nwgu",
  "ciphertext": "PpFp6KbvKKpnAF3XoKmey09LbmCanpGqZZqBdmlTl0ki50Z7RY4=",
  "mac": "LlMsaZ7T1sfzv9VJKFEogQ==",
  "timestamp": 1765000000123,
  "requestId": "cmVxdWVzdC1pZC0wMDAwMQ==",
  "alg": "rsa-pss-sha256",
  "keyVersion": 1,
  "signature": "Z8SKpbql2ZAx67mydZuq7UnX6ffS1dlfd8s0eZOXKYAitLXqTxZw56V3WnYa9Rk/qQO/0u0WCBOxq/PFtMqddMKEYe5fbrsbIMkpuHwC4EpquYjm+KQYh0WdwW4pxsBK83BTRMuGdssuqejpFrpiE4AqE8ZWGFQFzwbthIOX7MowJONN5SqGUh5We3oJpGI1yn9YWBTUpWZ/v6Uy+0cEWjNwFNsfXoZstsguVLDJ7nbRaFrpn6a0d2WOI6TgBmwD6SJel3iFrxFC9Jzr4/nKlAzCDBSKDTAHjPXM/YOVIHGjxCUWuHNlG5jvtHs+Nnmot16UL9Yhd/jmQrPhKF/t0Q=="
 },
 "fixedPackage": {
  "senderDeviceId": "device-sender",
  "recipientDeviceId": "device-recipient",
  "encryptedSessionKey": "RVNL",
  "nonce": "Tk9OQ0U=",
  "ciphertext": "Q1Q=",
  "mac": "TUFD",
  "timestamp": 1765000000123,
  "requestId": "cmVxdWVzdC1pZC0wMDAwMQ==",
  "alg": "rsa-pss-sha256",
  "keyVersion": 1,
  "signature": ""
 },
 "fixedSignedBytesSha256": "6e5963fa47faab1d2312895d4874fe2d80825d4dc1f10233064fba8f4fed37d2"
})golden";
