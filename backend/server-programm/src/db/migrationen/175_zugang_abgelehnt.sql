-- Time of the last call the provider refused with 401 or 403. A finished
-- answer clears it, and so does any change of the stored credentials.
ALTER TABLE abos ADD COLUMN zugang_abgelehnt_at TEXT;

CREATE TRIGGER IF NOT EXISTS abos_zugang_neu AFTER UPDATE OF zugang ON abos
WHEN NEW.zugang IS NOT OLD.zugang
BEGIN
    UPDATE abos SET zugang_abgelehnt_at = NULL WHERE id = NEW.id;
END;

-- Once: a subscription whose latest answer was refused counts as refused since
-- that answer.
UPDATE abos
SET zugang_abgelehnt_at = (SELECT n.ts
                           FROM nachrichten n
                           WHERE n.abo_id = abos.id
                           ORDER BY n.ts DESC, n.rowid DESC
                           LIMIT 1)
WHERE (SELECT n.fehler
       FROM nachrichten n
       WHERE n.abo_id = abos.id
       ORDER BY n.ts DESC, n.rowid DESC
       LIMIT 1) LIKE 'Der Anbieter lehnt den Zugang ab (40%';
