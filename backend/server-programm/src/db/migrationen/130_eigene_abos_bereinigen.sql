-- Using one's own subscription is no pool use: older rows booked it as a
-- 'pool' charge with a 'fremd' credit to oneself. The credit goes, the charge
-- becomes a neutral 'eigen' row that keeps the message's value.

-- First the counter-credits: a 'fremd' row on one's own subscription that
-- has its 'pool' row (same account as user, same subscription, time and
-- operation).
DELETE FROM buchungen
 WHERE art = 'fremd'
   AND abo_id IN (SELECT a.id FROM abos a WHERE a.konto_id = buchungen.konto_id)
   AND EXISTS (SELECT 1 FROM buchungen p
                WHERE p.art = 'pool'
                  AND p.konto_id = buchungen.konto_id
                  AND p.nutzer_id = buchungen.konto_id
                  AND p.abo_id = buchungen.abo_id
                  AND p.ts = buchungen.ts
                  AND p.vorgang IS buchungen.vorgang);

UPDATE buchungen
   SET art = 'eigen', betrag_mikro = 0
 WHERE art = 'pool'
   AND nutzer_id = konto_id
   AND abo_id IN (SELECT a.id FROM abos a WHERE a.konto_id = buchungen.konto_id);
