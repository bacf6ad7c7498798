-- Pool access per provider instead of one limit per account, and long-lived
-- staff tokens for the administration panel.

-- No row for an account and provider: no access to that provider's pool
-- (staff and owner excepted).
CREATE TABLE pool_freigaben (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    anbieter TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('unbegrenzt', 'kein', 'nachrichten', 'betrag')),
    wert INTEGER,
    zeitraum TEXT NOT NULL DEFAULT 'woche' CHECK (zeitraum IN ('woche', 'monat')),
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, anbieter)
);

-- Accounts that could use the pool keep their old limit, now per provider:
-- for every provider they already drew from the pool, or for claude and xai
-- when they never did. The owner needs no grant, and 'kein' is simply no row.
INSERT INTO pool_freigaben (konto_id, anbieter, art, wert, zeitraum, geaendert_at)
SELECT k.id, b.anbieter, k.pool_limit_art, k.pool_limit_wert, k.pool_limit_zeitraum,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  FROM konten k
  JOIN (SELECT DISTINCT konto_id, anbieter
          FROM buchungen
         WHERE art = 'pool' AND anbieter IS NOT NULL AND anbieter <> 'duvavazudi') b
    ON b.konto_id = k.id
 WHERE k.hauptnutzer = 0
   AND k.pool_limit_art <> 'kein'
   AND (k.pool_ohne_einbringen = 1
        OR EXISTS (SELECT 1 FROM abos a WHERE a.konto_id = k.id AND a.im_pool = 1 AND a.aktiv = 1));

INSERT INTO pool_freigaben (konto_id, anbieter, art, wert, zeitraum, geaendert_at)
SELECT k.id, p.anbieter, k.pool_limit_art, k.pool_limit_wert, k.pool_limit_zeitraum,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  FROM konten k
 CROSS JOIN (SELECT 'claude' AS anbieter UNION ALL SELECT 'xai') p
 WHERE k.hauptnutzer = 0
   AND k.pool_limit_art <> 'kein'
   AND (k.pool_ohne_einbringen = 1
        OR EXISTS (SELECT 1 FROM abos a WHERE a.konto_id = k.id AND a.im_pool = 1 AND a.aktiv = 1))
   AND NOT EXISTS (SELECT 1 FROM buchungen b
                    WHERE b.konto_id = k.id AND b.art = 'pool'
                      AND b.anbieter IS NOT NULL AND b.anbieter <> 'duvavazudi');

-- Only the hash of a staff token is kept; revoked tokens keep their row.
CREATE TABLE staff_tokens (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    erstellt_at TEXT NOT NULL,
    zuletzt_at TEXT,
    widerrufen_at TEXT
);
