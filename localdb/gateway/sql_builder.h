// SQL builder: parsed requests to one statement each. Names come only from the catalogue, quoted;
// every value travels as a bound text parameter cast to the column's declared type.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "localdb/gateway/api_error.h"
#include "localdb/gateway/catalog.h"
#include "localdb/gateway/query_parse.h"

namespace qzrest {

struct SqlStatement {
    std::string text;
    std::vector<std::optional<std::string>> params;  // nullopt is SQL NULL
};

std::string quoteIdent(const std::string& name);

// Read: one row with the total (NULL unless counted), the JSON array of the page, and its row count.
Outcome<SqlStatement> buildRead(const Table& t, const ParsedQuery& q, long long limit, long long offset, bool countTotal);
// The same over the rows a set-returning function gives for the body's arguments (`result` holds
// their columns): select, filters, order and the page apply to the function's result.
Outcome<SqlStatement> buildFunctionRead(const Function& f, const Table& result, const std::string& body,
                                        const std::vector<std::string>& keys, const ParsedQuery& q, long long limit, long long offset,
                                        bool countTotal);

// Insert of the JSON body (an object or an array of objects) into the columns given.
// With representation the statement returns one row: the JSON array of the inserted rows (q's
// select and order) and their number.
Outcome<SqlStatement> buildInsert(const Table& t, const std::string& body, bool bodyIsArray,
                                  const std::vector<std::string>& keys, bool representation, const ParsedQuery& q);

// Update and delete of the rows of q's filters; with limit/offset only those of the ordered window.
Outcome<SqlStatement> buildUpdate(const Table& t, const std::string& body, const std::vector<std::string>& keys,
                                  const ParsedQuery& q, bool representation);

Outcome<SqlStatement> buildDelete(const Table& t, const ParsedQuery& q, bool representation);

enum class CallResult { Void, Json, Scalar, Row, Set };
CallResult callResultKind(const Function& f);

// Call with named arguments taken from the JSON object body; one row, one text column (unless void).
SqlStatement buildCall(const Function& f, const std::string& body, const std::vector<std::string>& keys);

}  // namespace qzrest
