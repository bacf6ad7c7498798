-- Verdict of the answer check as JSON {geprueft, korrigiert, quellen:[{titel,url}]};
-- NULL = not checked.
ALTER TABLE nachrichten ADD COLUMN pruefung TEXT;
