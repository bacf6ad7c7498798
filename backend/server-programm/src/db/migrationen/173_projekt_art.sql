-- Kind of a project: projekt, bereich (area) or sammel (catch-all). Derived
-- once from the folder; from now on only this column counts. An area lives in
-- a folder named bereich-..., either directly in the work folder or under
-- projekte/; the catch-all is the folder projekte/sonstiges.
ALTER TABLE projekte ADD COLUMN art TEXT NOT NULL DEFAULT 'projekt';

UPDATE projekte
SET art = 'bereich'
WHERE substr(ordner, 1, 8) = 'bereich-'
   OR substr(ordner, 1, 17) = 'projekte/bereich-';

UPDATE projekte SET art = 'sammel' WHERE ordner = 'projekte/sonstiges';
