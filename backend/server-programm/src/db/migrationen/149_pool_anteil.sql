-- Grants of kind 'anteil': percent of one full window of a Max-x5 subscription
-- (100 = one full window) instead of message counts. The CHECK of art cannot
-- be changed in place, so pool_freigaben is rebuilt (new table, copy of every
-- row, drop, rename).
CREATE TABLE pool_freigaben_neu (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    anbieter TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('unbegrenzt', 'kein', 'nachrichten', 'betrag', 'anteil')),
    wert INTEGER,
    zeitraum TEXT NOT NULL DEFAULT 'woche' CHECK (zeitraum IN ('woche', 'monat', 'tag7')),
    wert_5h INTEGER,
    stufe TEXT CHECK (stufe IS NULL OR stufe IN ('free', 'pro', 'x5', 'x20', 'ultra')),
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, anbieter)
);

-- Message grants become percent. A tier gives its fixed share (free 4, pro 20,
-- x5 100 in both windows; x20 and ultra 200 and no 5-hour window). Without a
-- tier the counts are converted with the capacity of a Max-x5 subscription:
-- 1575 messages per 7-day window and 225 per 5 hours, at least 1 percent; a
-- missing value stays missing. Kinds betrag, unbegrenzt and kein are copied as
-- they are.
INSERT INTO pool_freigaben_neu(rowid, konto_id, anbieter, art, wert, zeitraum, wert_5h, stufe, geaendert_at)
SELECT rowid,
       konto_id,
       anbieter,
       CASE WHEN art = 'nachrichten' THEN 'anteil' ELSE art END,
       CASE
           WHEN art <> 'nachrichten' THEN wert
           WHEN stufe = 'free' THEN 4
           WHEN stufe = 'pro' THEN 20
           WHEN stufe = 'x5' THEN 100
           WHEN stufe IN ('x20', 'ultra') THEN 200
           ELSE max(1, CAST(round(wert * 100.0 / 1575) AS INTEGER))
       END,
       zeitraum,
       CASE
           WHEN art <> 'nachrichten' THEN wert_5h
           WHEN stufe = 'free' THEN 4
           WHEN stufe = 'pro' THEN 20
           WHEN stufe = 'x5' THEN 100
           WHEN stufe IN ('x20', 'ultra') THEN NULL
           ELSE max(1, CAST(round(wert_5h * 100.0 / 225) AS INTEGER))
       END,
       stufe,
       geaendert_at
FROM pool_freigaben;

DROP TABLE pool_freigaben;
ALTER TABLE pool_freigaben_neu RENAME TO pool_freigaben;
