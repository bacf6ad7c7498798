-- Duplicate tasks (same agent, same text) are folded into the first one; the
-- duplicate check at creation ignores folded tasks.
ALTER TABLE aufgaben ADD COLUMN zusammengefasst_in TEXT;

-- Once for the existing rows: every ended task that is not from a schedule and
-- has an earlier task with the same agent and text refers to the first such
-- task (by erstellt_at, then rowid). Open tasks stay untouched.
UPDATE aufgaben
SET zusammengefasst_in = (SELECT e.id
                          FROM aufgaben e
                          WHERE e.agent_id = aufgaben.agent_id
                            AND e.text = aufgaben.text
                          ORDER BY e.erstellt_at, e.rowid
                          LIMIT 1)
WHERE zustand NOT IN ('wartet', 'laeuft', 'braucht_dich')
  AND quelle <> 'zeitplan'
  AND EXISTS (SELECT 1
              FROM aufgaben f
              WHERE f.agent_id = aufgaben.agent_id
                AND f.text = aufgaben.text
                AND (f.erstellt_at < aufgaben.erstellt_at
                     OR (f.erstellt_at = aufgaben.erstellt_at AND f.rowid < aufgaben.rowid)));
