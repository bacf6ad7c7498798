-- Aborted answers without a duration get the time up to their last recorded
-- trace: the end of their latest model round or tool call (start plus
-- duration, a missing duration counting 0). Answers without any trace keep NULL.
UPDATE nachrichten
SET dauer_ms = max(0, CAST(round((max(julianday(ts),
        COALESCE((SELECT max(julianday(r.start_at) + COALESCE(r.dauer_ms, 0) / 86400000.0)
                  FROM modell_runden r
                  WHERE r.nachricht_id = nachrichten.id), 0),
        COALESCE((SELECT max(julianday(w.ts) + COALESCE(w.dauer_ms, 0) / 86400000.0)
                  FROM werkzeug_aufrufe w
                  WHERE w.nachricht_id = nachrichten.id), 0)) - julianday(ts)) * 86400000) AS INTEGER))
WHERE zustand = 'abgebrochen'
  AND dauer_ms IS NULL
  AND (EXISTS (SELECT 1 FROM modell_runden r WHERE r.nachricht_id = nachrichten.id)
       OR EXISTS (SELECT 1 FROM werkzeug_aufrufe w WHERE w.nachricht_id = nachrichten.id));
