// Loaded before the bundle tool (node --import) so that the entry times it writes into the bundle
// are the commit's (SOURCE_DATE_EPOCH), not the time of the build: two packs of one commit give
// the same bytes. Only the current time is fixed; dates made from a value are left alone.
const fixed = Number(process.env.SOURCE_DATE_EPOCH ?? '0') * 1000;
const SystemDate = globalThis.Date;
class CommitDate extends SystemDate {
  constructor(...value) {
    if (value.length === 0) super(fixed);
    else super(...value);
  }
  static now() {
    return fixed;
  }
}
globalThis.Date = CommitDate;
