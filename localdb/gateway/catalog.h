// Catalogue of schema public: tables and views with their columns and types, and functions.
#pragma once
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "localdb/gateway/api_error.h"

namespace qzrest {

struct Column {
    std::string name;
    std::string castType;    // type without modifier, for casting bound text values ("numeric")
    std::string recordType;  // type with modifier, for record definitions ("numeric(12,2)")
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    const Column* column(const std::string& name) const;
};

struct FunctionArg {
    std::string name;
    std::string type;
    bool hasDefault = false;
};

struct Function {
    std::string name;
    std::vector<FunctionArg> args;  // input arguments in declaration order
    std::string returnType;
    bool returnsSet = false;
    bool returnsRow = false;  // a composite or record result
    std::vector<Column> outColumns;  // the columns of RETURNS TABLE (...) or OUT arguments
    bool readOnly = false;           // STABLE or IMMUTABLE: called in a read-only transaction
};

struct Catalog {
    std::map<std::string, Table> tables;
    std::multimap<std::string, Function> functions;
    const Table* table(const std::string& name) const;
    // The function of that name whose arguments cover the given names, those without default included.
    const Function* function(const std::string& name, const std::set<std::string>& argNames) const;
    // The rows a function returns as a table to read from (SETOF a table, RETURNS TABLE or OUT
    // arguments); nothing for a function of scalars.
    std::optional<Table> resultTable(const Function& f) const;
};

Outcome<Catalog> loadCatalog(PGconn* conn);

// The current catalogue, swapped whole on reload so a request keeps the one it started with.
class CatalogStore {
public:
    std::shared_ptr<const Catalog> get() const;
    void set(std::shared_ptr<const Catalog> c);

private:
    mutable std::mutex mu_;
    std::shared_ptr<const Catalog> current_ = std::make_shared<Catalog>();
};

}  // namespace qzrest
